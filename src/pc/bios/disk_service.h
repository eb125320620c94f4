// SPDX-License-Identifier: MIT
// Room bios: the PC BIOS. The disk service (INT 13h) over the floppy and
// hard-disk images of the disk room, and the keyboard (INT 16h) over the
// host terminal. It calls disk, host (the terminal), interfaces and
// common; nothing but the board, through the vector table, calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pc/bios/bios_settings.h"
#include "pc/interfaces/disk.h"
#include "platform/regs.h"

namespace pc {

// What the machine knows of an attached drive, for people who ask.
struct DriveFacts {
    std::string path;            // the setting's image
    std::string format;          // "raw", "fixed VHD"
    uint64_t bytes = 0;          // of disk data
    Chs geometry;                // as INT 13h 08h reports it
    std::string geometry_from;   // where that geometry came from
};

class DiskService {
public:
    DiskService();
    ~DiskService();
    // Attaches the images of the configuration. On a bad setting, the line
    // to report: the variable's name, a colon, what is wrong.
    std::optional<std::string> attach(const BiosSettings& config);
    // INT 13h functions 00h, 02h, 03h and 08h on the attached drives.
    void int13(cpu_regs& r);
    // The geometry 02h and 03h address a drive in. For a hard disk without
    // a setting it has one cylinder more than 08h reports.
    std::optional<Chs> geometry(uint8_t drive) const;
    std::optional<DriveFacts> facts(uint8_t drive) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}   // namespace pc
