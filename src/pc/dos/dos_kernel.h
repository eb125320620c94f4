// SPDX-License-Identifier: MIT
// Room dos: the emulated DOS. Drives and letters from partition tables,
// the block driver that turns logical sectors into INT 13h requests, file
// systems, handles, the DTA and searches, TRUENAME, INT 21h and INT 25h,
// version, clock and environment. It calls fat, cpu (the vector table:
// every disk it reads is reached through slot 13h), interfaces and common,
// never the disk, host or bios rooms; its settings and the drives it
// cannot build itself come from the board.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pc/dos/dos_settings.h"
#include "pc/dos/drive_letters.h"
#include "platform/regs.h"

namespace pc {

// What an INT 25h request asks for, in either calling form.
struct AbsoluteRead {
    uint32_t first = 0;
    uint32_t count = 0;
    void* buffer = nullptr;
};
// None when the packet form names no packet.
std::optional<AbsoluteRead> absolute_read_of(const cpu_regs& r);

// Where the environment's COMSPEC came from: the host's setting, the
// boot drive's CONFIG.SYS naming a shell, or neither (the boot drive's
// \COMMAND.COM).
enum class ComspecSource { host, config_sys, boot_drive_root };

class DosKernel {
public:
    DosKernel();
    ~DosKernel();
    // Assigns drive letters and attaches RAM and host drives; disks are
    // reached through the vector table's slot 13h. On a bad setting, the
    // line to report.
    std::optional<std::string> boot(const DosSettings& config, const DriveOpeners& open);
    // INT 21h: the functions of the named calls below, with the registers
    // DOS takes (AH the function; DS:DX, DS:SI and ES:DI the buffers). 4Ch
    // rolls back the files still open, then jumps to the terminate address
    // in slot 22h.
    void int21(cpu_regs& r);
    // INT 25h, both calling forms.
    void int25(cpu_regs& r);
    // INT 21h 7305h from DOS 7.10 on: INT 25h's packet at DS:BX, to read or
    // (SI bit 0) write.
    void extended_absolute(cpu_regs& r);
    // Rolls back files still open; called at the process exit.
    void shutdown();

    // The INT 21h services. Results are DOS error codes, 0 on success.
    uint16_t version() const;   // major | minor << 8
    void* dta() const;
    void set_dta(void* dta);
    uint8_t find_first(const char* path, uint16_t attrib);
    uint8_t attributes(const char* path, uint16_t& attrib);   // 4300h
    uint8_t find_next();
    uint8_t current_drive() const;      // 0 = A
    void select_drive(uint8_t drive);   // a drive that does not exist is ignored
    uint8_t boot_drive() const;         // 0 = A
    uint8_t truename(const char* name, char out[128]) const;
    uint8_t open_read(const char* path, int& handle);
    uint8_t create(const char* path, int& handle);
    int read(int handle, void* buffer, uint16_t count);
    int write(int handle, const void* buffer, uint16_t count);
    uint8_t close(int handle);
    uint8_t file_time(int handle, uint16_t& time, uint16_t& date) const;
    // nullptr when the environment has no such variable.
    const char* getenv(const char* name) const;
    ComspecSource comspec_source() const;
    // The drives, and what DOS made of the hard disks' partitions.
    const DriveTable& drives() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}   // namespace pc
