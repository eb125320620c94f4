// SPDX-License-Identifier: MIT
// Writing a new FAT12 or FAT16 volume onto a block device, as FORMAT does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pc/interfaces/block_device.h"

namespace kit {

struct FatFormat {
    uint32_t total_sectors = 0;
    // 0: chosen. Standard floppy sizes get their DOS formats (media byte,
    // cluster size, root entries); other volumes below 16 MiB get FAT12
    // with the smallest cluster that keeps the count in range, larger ones
    // FAT16 with the cluster sizes DOS gives them (up to 2 GiB).
    uint8_t media = 0;
    uint8_t sectors_per_cluster = 0;
    uint16_t root_entries = 0;
    uint16_t reserved_sectors = 1;
    uint8_t fat_count = 2;
    // 0 and absent: the floppy's own, else 63 sectors, 16 heads, drive 80h.
    uint16_t sectors_per_track = 0;
    uint16_t heads = 0;
    std::optional<uint8_t> drive_number;
    uint32_t hidden_sectors = 0;
    uint32_t volume_id = 0;
    // Up to 11 characters; empty: "NO NAME" in the boot sector and no label
    // entry. With `label_entry` false only the boot sector holds the label,
    // so that the caller can put files first and add the entry later (a
    // zero-length file with attribute 08h).
    std::string label;
    bool label_entry = true;
    uint16_t label_time = 0;
    uint16_t label_date = 0;
    // Up to 8 characters; empty: the template's, or "MSDOS5.0".
    std::string oem_name;
    // A boot sector whose jump and boot code are kept; its BPB is replaced.
    std::optional<std::array<uint8_t, 512>> boot_template;
};

// A DOS error: DOS_GENERAL_FAILURE for options no FAT12/FAT16 volume can
// have or a device too small; a failed write as a file write fails.
uint8_t format_fat_volume(pc::BlockDevice& device, const FatFormat& options);

}   // namespace kit
