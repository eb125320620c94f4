// SPDX-License-Identifier: MIT
// What the DOS a machine is knows of disks, by its version. MS-DOS 7.0
// (Windows 95) reads the partitions of the LBA types by sector number
// through the BIOS's INT 13h extensions; 7.10 (Windows 95 OSR2, 98, ME,
// and what FreeDOS reports) adds FAT32: its partitions get letters, INT
// 21h 7305h reads and writes their sectors, and INT 25h refuses them.
// Every earlier version reads by cylinder, head and sector alone.
#pragma once

#include <cstdint>

namespace pc {

struct DosLevel {
    bool lba = false;
    bool fat32 = false;
};

inline DosLevel dos_level(uint8_t major, uint8_t minor) {
    const unsigned version = major * 100u + minor;
    return DosLevel{version >= 700, version >= 710};
}

}   // namespace pc
