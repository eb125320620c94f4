// SPDX-License-Identifier: MIT
// Room board: the emulated PC wired together. It builds the rooms from the
// settings, each from its own part, in order (disks, BIOS vectors, DOS),
// and serves the platform interface over them, with the register wrappers
// of src/platform; the process around the program. It links every room;
// no room calls it.
//
// The emulated PC: built once from the configuration, before the program
// runs, as a PC boots before a program starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pc/bios/disk_service.h"
#include "pc/bios/keyboard.h"
#include "pc/cpu/ivt.h"
#include "pc/dos/dos_kernel.h"
#include "pc/settings/config.h"

namespace pc {

struct Machine {
    Config config;
    DiskService disks;
    Keyboard keyboard;
    DosKernel dos;
    // Set as a program starts on it, until its first request for a disk.
    bool starting = false;
};

// The running machine. Valid after boot_machine succeeded.
Machine& machine();

// A floppy, a hard disk or a RAM drive: something an operation reads.
bool has_a_disk(const Machine& m);

// What a machine is built with beyond its settings.
struct MachineOptions {
    size_t free_memory = SIZE_MAX;   // what DOS can hand out
    // Runs once the BIOS is up and before DOS boots, where an option ROM
    // would hook its interrupts.
    std::function<void()> before_dos;
    // Stands between DOS and each host-directory drive, as a network
    // redirector's filter would.
    std::function<std::unique_ptr<FileSystem>(std::unique_ptr<FileSystem>)> host_drive_filter;
};

// Builds the machine: disks, the trace, vector table (13h BIOS disk, 16h
// keyboard, 21h DOS, 22h terminate address, 25h absolute read), then DOS.
// On a bad setting, the line to report.
std::optional<std::string> boot_machine(const Config& config, const MachineOptions& options = {});

// The terminate address: ends the host process with AL as its status.
[[noreturn]] void process_exit(cpu_regs& r);
// The host process's end: the terminal put back, the streams flushed.
[[noreturn]] void end_process(int status);

// Tears the machine down, so that a test can build another.
void reset_machine();

}   // namespace pc
