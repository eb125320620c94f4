// SPDX-License-Identifier: MIT
// The boot sector of a FAT12, FAT16 or FAT32 volume (its BPB fields'
// offsets are in platform/pc_constants.h): the check a volume must pass
// before any file access, and the layout that follows from it.
#pragma once

#include "platform/pc_constants.h"

#include <cstddef>
#include <cstdint>

namespace pc::fat {

// BPB_ExtFlags: bit 7 set, only the FAT that bits 0-3 name is in use;
// clear, every copy is kept the same.
constexpr uint16_t EXT_FLAGS_ONE_FAT = 0x0080;
constexpr uint16_t EXT_FLAGS_ACTIVE_FAT = 0x000F;

// The FSInfo sector of a FAT32 volume: the count of free clusters and the
// cluster after which to look for one, hints that may be unknown.
enum FsInfoOffset : size_t {
    FSI_LeadSig = 0,
    FSI_StrucSig = 484,
    FSI_Free_Count = 488,
    FSI_Nxt_Free = 492,
    FSI_TrailSig = 508,
};
constexpr uint32_t FSI_LEAD_SIG = 0x41615252;
constexpr uint32_t FSI_STRUC_SIG = 0x61417272;
constexpr uint32_t FSI_TRAIL_SIG = 0xAA550000;
constexpr uint32_t FSI_UNKNOWN = 0xFFFFFFFF;

// Cluster counts that decide the FAT type.
constexpr uint32_t MAX_FAT12_CLUSTERS = 4084;
constexpr uint32_t MAX_FAT16_CLUSTERS = 65524;
// Cluster numbers end below 0FFFFFF7h, the bad-cluster mark.
constexpr uint32_t MAX_FAT32_CLUSTERS = 0x0FFFFFF5;

enum class FatType : uint8_t { fat12, fat16, fat32 };

inline FatType fat_type_for(uint32_t cluster_count) {
    if (cluster_count <= MAX_FAT12_CLUSTERS) return FatType::fat12;
    return cluster_count <= MAX_FAT16_CLUSTERS ? FatType::fat16 : FatType::fat32;
}

// The FAT types a DOS reads: FAT32 only from DOS 7.10 on; an older DOS
// refuses a FAT32 BPB as one it cannot use.
enum class FatTypes : uint8_t { fat12_16, with_fat32 };

// Where the regions of a checked volume lie, in sectors from its start.
struct Layout {
    FatType type = FatType::fat12;
    uint32_t total_sectors = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t fat_start = 0;     // the first FAT copy
    uint32_t fat_sectors = 0;   // of one copy
    uint32_t fat_count = 0;
    uint32_t root_start = 0;   // FAT12/16's fixed root directory; none on FAT32
    uint32_t root_sectors = 0;
    uint32_t root_entries = 0;
    uint32_t data_start = 0;      // cluster 2
    uint32_t cluster_count = 0;   // clusters 2 .. cluster_count + 1 exist
    // FAT32 only: the root directory's first cluster, the FSInfo sector (0:
    // none), and the one FAT in use when the copies are not kept the same.
    uint32_t root_cluster = 0;
    uint32_t fs_info = 0;
    bool mirrored = true;
    uint32_t active_fat = 0;

    bool fat32() const { return type == FatType::fat32; }

    uint32_t max_cluster() const { return cluster_count + 1; }
    uint32_t cluster_bytes() const { return sectors_per_cluster * SECTOR_SIZE; }
    uint32_t cluster_sector(uint32_t cluster) const {
        return data_start + (cluster - 2) * sectors_per_cluster;
    }
};

// 0 and the layout when `sector` holds a BPB of one of `types` that this
// file system can use on a device of `device_sectors` sectors (0:
// unknown); else DOS_GENERAL_FAILURE. The type is the cluster count's
// alone, and the BPB must then have that type's form.
uint8_t read_layout(const uint8_t* sector, uint32_t device_sectors, Layout& out,
                    FatTypes types = FatTypes::fat12_16);

}   // namespace pc::fat
