// The boot sector of a FAT12/FAT16 volume: its BPB fields by the offsets
// and names of Microsoft's FAT description, the check a volume must pass
// before any file access, and the layout that follows from it.
#pragma once

#include "platform/pc_constants.h"

#include <cstddef>
#include <cstdint>

namespace pc::fat {

enum BootSectorOffset : size_t {
    BS_jmpBoot = 0,
    BS_OEMName = 3,   // 8 bytes
    BPB_BytsPerSec = 11,
    BPB_SecPerClus = 13,
    BPB_RsvdSecCnt = 14,
    BPB_NumFATs = 16,
    BPB_RootEntCnt = 17,
    BPB_TotSec16 = 19,
    BPB_Media = 21,
    BPB_FATSz16 = 22,
    BPB_SecPerTrk = 24,
    BPB_NumHeads = 26,
    BPB_HiddSec = 28,
    BPB_TotSec32 = 32,
    BS_DrvNum = 36,
    BS_Reserved1 = 37,
    BS_BootSig = 38,   // 29h when the three fields below are present
    BS_VolID = 39,
    BS_VolLab = 43,       // 11 bytes
    BS_FilSysType = 54,   // 8 bytes
    BS_BootCode = 62,
    BS_Signature = 510,   // 55h AAh
};

// Cluster counts that decide the FAT type.
constexpr uint32_t MAX_FAT12_CLUSTERS = 4084;
constexpr uint32_t MAX_FAT16_CLUSTERS = 65524;

enum class FatType : uint8_t { fat12, fat16 };

inline FatType fat_type_for(uint32_t cluster_count) {
    return cluster_count <= MAX_FAT12_CLUSTERS ? FatType::fat12 : FatType::fat16;
}

// Where the regions of a checked volume lie, in sectors from its start.
struct Layout {
    FatType type = FatType::fat12;
    uint32_t total_sectors = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t fat_start = 0;     // the first FAT copy
    uint32_t fat_sectors = 0;   // of one copy
    uint32_t fat_count = 0;
    uint32_t root_start = 0;
    uint32_t root_sectors = 0;
    uint32_t root_entries = 0;
    uint32_t data_start = 0;      // cluster 2
    uint32_t cluster_count = 0;   // clusters 2 .. cluster_count + 1 exist

    uint32_t max_cluster() const { return cluster_count + 1; }
    uint32_t cluster_bytes() const { return sectors_per_cluster * SECTOR_SIZE; }
    uint32_t cluster_sector(uint32_t cluster) const {
        return data_start + (cluster - 2) * sectors_per_cluster;
    }
};

// 0 and the layout when `sector` holds a BPB this file system can use on a
// device of `device_sectors` sectors (0: unknown); else DOS_GENERAL_FAILURE.
uint8_t read_layout(const uint8_t* sector, uint32_t device_sectors, Layout& out);

}   // namespace pc::fat
