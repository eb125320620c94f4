// SPDX-License-Identifier: MIT
#include "pc/common/chs.h"

namespace pc {

ChsAddress chs_of_request(uint16_t cx, uint16_t dx) {
    return ChsAddress{uint32_t(cx >> 8) | (uint32_t(cx) & 0xC0) << 2, uint32_t(dx >> 8), uint32_t(cx) & 0x3F};
}

std::optional<uint32_t> chs_to_lba(const Chs& g, const ChsAddress& a) {
    if (a.sector < 1 || a.sector > g.sectors) return std::nullopt;
    if (a.head >= g.heads || a.cylinder >= g.cylinders) return std::nullopt;
    return (a.cylinder * g.heads + a.head) * g.sectors + (a.sector - 1);
}

std::optional<ChsAddress> lba_to_chs(const Chs& g, uint32_t lba) {
    if (g.heads == 0 || g.sectors == 0 || lba >= total_sectors(g)) return std::nullopt;
    uint32_t track = lba / g.sectors;
    return ChsAddress{track / g.heads, track % g.heads, lba % g.sectors + 1};
}

}   // namespace pc
