// Disk geometry: the floppy formats, the geometry a hard disk is given, and
// the one conversion between cylinder/head/sector and linear sector numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pc/common/chs.h"
#include "platform/pc/common/floppy_formats.h"
#include "platform/pc_constants.h"

namespace pc {

// A hard disk's geometry when no setting gives one: the VHD footer's, else
// the one the partition table in sector 0 implies, else 16 heads and 63
// sectors; cylinders are the whole cylinders in the disk, at most 1024.
// `sector0` is null when the first sector cannot be trusted. None when the
// disk does not hold one whole cylinder.
std::optional<Chs> derive_hard_disk_geometry(uint64_t disk_sectors, const uint8_t* sector0,
                                             std::optional<Chs> vhd);

// What is wrong with a geometry given by a setting for a disk of that many
// sectors, or none.
std::optional<std::string> check_hard_disk_geometry(const Chs& chs, uint64_t disk_sectors);

}   // namespace pc
