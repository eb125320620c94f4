// SPDX-License-Identifier: MIT
// The floppy formats of the PC: the geometry the BIOS gives each, and the
// FAT parameters DOS's FORMAT writes on it.
#pragma once

#include <cstdint>
#include <optional>

#include "pc/common/chs.h"
#include "platform/pc_constants.h"

namespace pc {

struct FloppyFormat {
    Chs chs;
    uint8_t drive_type;   // INT 13h 08h BL
    uint8_t media;        // the BPB's media byte
    uint8_t sectors_per_cluster;
    uint16_t root_entries;
};

// 160K, 180K and 320K disks were read in 360K drives.
inline constexpr FloppyFormat FLOPPY_FORMATS[] = {
    {{40, 1, 8}, 0x01, 0xFE, 1, 64},   {{40, 1, 9}, 0x01, 0xFC, 1, 64},   {{40, 2, 8}, 0x01, 0xFF, 2, 112},
    {{40, 2, 9}, 0x01, 0xFD, 2, 112},  {{80, 2, 9}, 0x03, 0xF9, 2, 112},  {{80, 2, 15}, 0x02, 0xF9, 1, 224},
    {{80, 2, 18}, 0x04, 0xF0, 1, 224}, {{80, 2, 36}, 0x06, 0xF0, 2, 240},
};

// The format of a floppy of that many sectors; none for any other size.
inline std::optional<FloppyFormat> floppy_of_sectors(uint64_t sectors) {
    for (const FloppyFormat& f : FLOPPY_FORMATS)
        if (total_sectors(f.chs) == sectors) return f;
    return std::nullopt;
}

// The format of a floppy image of that many bytes.
inline std::optional<FloppyFormat> floppy_format(uint64_t image_bytes) {
    if (image_bytes % SECTOR_SIZE) return std::nullopt;
    return floppy_of_sectors(image_bytes / SECTOR_SIZE);
}

}   // namespace pc
