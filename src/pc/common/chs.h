// SPDX-License-Identifier: MIT
// Room common: the types and numbers every room shares and nothing else.
//
// Cylinder, head and sector: a disk's geometry and the one conversion
// between CHS addresses and linear sector numbers, which the BIOS and the
// DOS block driver both use.
#pragma once

#include <cstdint>
#include <optional>

namespace pc {

struct Chs {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
};

// The most INT 13h can address: 10 bits of cylinder, 8 of head, 6 of sector.
inline constexpr uint32_t MAX_CYLINDERS = 1024;
inline constexpr uint32_t MAX_HEADS = 255;
inline constexpr uint32_t MAX_SECTORS = 63;

inline uint32_t total_sectors(const Chs& g) { return g.cylinders * g.heads * g.sectors; }

struct ChsAddress {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;   // from 1
};

// The address of an INT 13h request: CH cylinder bits 0-7, CL bits 6-7
// cylinder bits 8-9 and bits 0-5 the sector, DH the head.
ChsAddress chs_of_request(uint16_t cx, uint16_t dx);

// None for sector 0, a sector beyond the track, or a head or cylinder
// beyond the geometry.
std::optional<uint32_t> chs_to_lba(const Chs& g, const ChsAddress& a);
// None for a sector beyond the last one.
std::optional<ChsAddress> lba_to_chs(const Chs& g, uint32_t lba);

}   // namespace pc
