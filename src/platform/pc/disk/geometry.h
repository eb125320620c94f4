// Disk geometry: the floppy formats, the geometry a hard disk is given, and
// the one conversion between cylinder/head/sector and linear sector numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pc/host/config.h"

namespace pc {

inline constexpr uint32_t sector_bytes = 512;

// The most INT 13h can address: 10 bits of cylinder, 8 of head, 6 of sector.
inline constexpr uint32_t max_cylinders = 1024;
inline constexpr uint32_t max_heads = 255;
inline constexpr uint32_t max_sectors = 63;

struct FloppyFormat {
    Chs chs;
    uint8_t drive_type;   // INT 13h 08h BL
};

// The format of a floppy image of that many bytes; none for any other size.
std::optional<FloppyFormat> floppy_format(uint64_t image_bytes);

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

inline uint32_t total_sectors(const Chs& g) { return g.cylinders * g.heads * g.sectors; }

struct ChsAddress {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;   // from 1
};

// None for sector 0, a sector beyond the track, or a head or cylinder
// beyond the geometry.
std::optional<uint32_t> chs_to_lba(const Chs& g, const ChsAddress& a);
// None for a sector beyond the last one.
std::optional<ChsAddress> lba_to_chs(const Chs& g, uint32_t lba);

}  // namespace pc
