// SPDX-License-Identifier: MIT
// Disk geometry: the floppy formats, the geometry a hard disk is given, and
// the one conversion between cylinder/head/sector and linear sector numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pc/common/chs.h"
#include "pc/common/floppy_formats.h"
#include "platform/pc_constants.h"

namespace pc {

// How the BIOS maps INT 13h addresses onto the drive's own geometry when
// that has more than 1024 cylinders: none, the large (bit-shift)
// translation, or LBA-assisted.
enum class Translation : uint8_t { none, large, lba };

// A hard disk as a PC BIOS presents it, the way QEMU's IDE disk and its
// SeaBIOS present the same image.
struct BiosGeometry {
    Chs drive;   // the drive's own geometry, as the disk tells the BIOS
    Translation translation = Translation::none;
    // What INT 13h 02h and 03h address: at most 1024 cylinders.
    Chs logical;
    // What INT 13h 08h reports: one cylinder fewer than `logical`, since
    // the BIOS keeps the last one back, as PC BIOSes traditionally do.
    Chs reported;
};

// A hard disk's geometry when no setting gives one. The drive's own
// geometry is the image format's (`format_geometry`, such as a VHD
// footer's) when the IDE disk could take it as given, else guessed from the
// first partition entry whose end looks like a cylinder's end, else 16
// heads and 63 sectors over the disk's size; then the BIOS translation.
// `sector0` is null when the first sector cannot be trusted. None when the
// disk does not hold one whole logical cylinder.
std::optional<BiosGeometry> hard_disk_bios_geometry(uint64_t disk_sectors, const uint8_t* sector0,
                                                    std::optional<Chs> format_geometry);

// What is wrong with a geometry given by a setting for a disk of that many
// sectors, or none.
std::optional<std::string> check_hard_disk_geometry(const Chs& chs, uint64_t disk_sectors);

}   // namespace pc
