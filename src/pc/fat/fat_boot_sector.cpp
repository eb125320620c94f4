// SPDX-License-Identifier: MIT
#include "pc/fat/fat_boot_sector.h"

#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc::fat {

// The 55AAh signature is not required: the boot sectors of early DOS
// versions lack it and DOS reads their volumes all the same.
uint8_t read_layout(const uint8_t* sector, uint32_t device_sectors, Layout& out, FatTypes types) {
    const uint32_t bytes_per_sector = get16(sector + BPB_BytsPerSec);
    const uint32_t per_cluster = sector[BPB_SecPerClus];
    const uint32_t reserved = get16(sector + BPB_RsvdSecCnt);
    const uint32_t fats = sector[BPB_NumFATs];
    const uint32_t root_entries = get16(sector + BPB_RootEntCnt);
    // A zero root size and FAT size are FAT32's form, which only a DOS
    // that reads FAT32 takes.
    const bool fat32_form =
        types == FatTypes::with_fat32 && root_entries == 0 && get16(sector + BPB_FATSz16) == 0;
    const uint32_t fat_size = fat32_form ? get32(sector + BPB_FATSz32) : get16(sector + BPB_FATSz16);
    const uint32_t total =
        get16(sector + BPB_TotSec16) ? get16(sector + BPB_TotSec16) : get32(sector + BPB_TotSec32);

    if (bytes_per_sector != SECTOR_SIZE) return DOS_GENERAL_FAILURE;
    if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return DOS_GENERAL_FAILURE;
    if (reserved == 0 || fats == 0 || (root_entries == 0 && !fat32_form) || fat_size == 0 || total == 0)
        return DOS_GENERAL_FAILURE;
    if (device_sectors != 0 && total > device_sectors) return DOS_GENERAL_FAILURE;

    Layout l;
    l.total_sectors = total;
    l.sectors_per_cluster = per_cluster;
    l.fat_start = reserved;
    l.fat_sectors = fat_size;
    l.fat_count = fats;
    const uint64_t root_start = reserved + uint64_t(fats) * fat_size;
    if (root_start >= total) return DOS_GENERAL_FAILURE;
    l.root_start = uint32_t(root_start);
    l.root_entries = root_entries;
    l.root_sectors = (root_entries * 32 + SECTOR_SIZE - 1) / SECTOR_SIZE;   // RootDirSectors
    l.data_start = l.root_start + l.root_sectors;
    if (l.data_start >= total) return DOS_GENERAL_FAILURE;
    l.cluster_count = (total - l.data_start) / per_cluster;   // DataSec / BPB_SecPerClus
    if (l.cluster_count == 0 || l.cluster_count > (fat32_form ? MAX_FAT32_CLUSTERS : MAX_FAT16_CLUSTERS))
        return DOS_GENERAL_FAILURE;
    l.type = fat_type_for(l.cluster_count);
    // The count decides the type; a BPB of the other form is not that type's.
    if (fat32_form != l.fat32()) return DOS_GENERAL_FAILURE;

    const uint64_t entries_needed = uint64_t(l.cluster_count) + 2;
    const uint64_t fat_bytes = uint64_t(fat_size) * SECTOR_SIZE;
    const uint64_t bytes_needed = l.type == FatType::fat12   ? (entries_needed * 3 + 1) / 2
                                  : l.type == FatType::fat16 ? entries_needed * 2
                                                             : entries_needed * 4;
    if (bytes_needed > fat_bytes) return DOS_GENERAL_FAILURE;

    if (l.fat32()) {
        // A version this driver does not know is not mounted.
        if (get16(sector + BPB_FSVer) != 0) return DOS_GENERAL_FAILURE;
        l.root_start = 0;
        l.root_cluster = get32(sector + BPB_RootClus);
        if (l.root_cluster < 2 || l.root_cluster > l.max_cluster()) return DOS_GENERAL_FAILURE;
        const uint16_t flags = get16(sector + BPB_ExtFlags);
        l.mirrored = !(flags & EXT_FLAGS_ONE_FAT);
        l.active_fat = l.mirrored ? 0 : flags & EXT_FLAGS_ACTIVE_FAT;
        if (l.active_fat >= fats) return DOS_GENERAL_FAILURE;
        // FSInfo is a hint: a sector number outside the reserved region
        // (FFFFh among them) means there is none.
        const uint32_t info = get16(sector + BPB_FSInfo);
        l.fs_info = info >= 1 && info < reserved ? info : 0;
    }

    out = l;
    return DOS_OK;
}

}   // namespace pc::fat
