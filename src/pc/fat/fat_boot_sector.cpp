#include "pc/fat/fat_boot_sector.h"

#include "platform/pc_constants.h"
#include "pc/fat/fat_bytes.h"

namespace pc::fat {

// The 55AAh signature is not required: the boot sectors of early DOS
// versions lack it and DOS reads their volumes all the same.
uint8_t read_layout(const uint8_t* sector, uint32_t device_sectors, Layout& out) {
    const uint32_t bytes_per_sector = get16(sector, BPB_BytsPerSec);
    const uint32_t per_cluster = sector[BPB_SecPerClus];
    const uint32_t reserved = get16(sector, BPB_RsvdSecCnt);
    const uint32_t fats = sector[BPB_NumFATs];
    const uint32_t root_entries = get16(sector, BPB_RootEntCnt);
    const uint32_t fat_size = get16(sector, BPB_FATSz16);
    const uint32_t total =
        get16(sector, BPB_TotSec16) ? get16(sector, BPB_TotSec16) : get32(sector, BPB_TotSec32);

    if (bytes_per_sector != SECTOR_SIZE) return DOS_GENERAL_FAILURE;
    if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return DOS_GENERAL_FAILURE;
    // A zero root size or FAT size is FAT32's mark.
    if (reserved == 0 || fats == 0 || root_entries == 0 || fat_size == 0 || total == 0)
        return DOS_GENERAL_FAILURE;
    if (device_sectors != 0 && total > device_sectors) return DOS_GENERAL_FAILURE;

    Layout l;
    l.total_sectors = total;
    l.sectors_per_cluster = per_cluster;
    l.fat_start = reserved;
    l.fat_sectors = fat_size;
    l.fat_count = fats;
    l.root_start = reserved + fats * fat_size;
    l.root_entries = root_entries;
    l.root_sectors = (root_entries * 32 + SECTOR_SIZE - 1) / SECTOR_SIZE;   // RootDirSectors
    l.data_start = l.root_start + l.root_sectors;
    if (l.data_start >= total) return DOS_GENERAL_FAILURE;
    l.cluster_count = (total - l.data_start) / per_cluster;   // DataSec / BPB_SecPerClus
    if (l.cluster_count == 0 || l.cluster_count > MAX_FAT16_CLUSTERS) return DOS_GENERAL_FAILURE;
    l.type = fat_type_for(l.cluster_count);

    const uint64_t entries_needed = uint64_t(l.cluster_count) + 2;
    const uint64_t fat_bytes = uint64_t(fat_size) * SECTOR_SIZE;
    const uint64_t bytes_needed =
        l.type == FatType::fat12 ? (entries_needed * 3 + 1) / 2 : entries_needed * 2;
    if (bytes_needed > fat_bytes) return DOS_GENERAL_FAILURE;

    out = l;
    return DOS_OK;
}

}   // namespace pc::fat
