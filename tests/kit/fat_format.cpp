// SPDX-License-Identifier: MIT
#include "kit/fat_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pc/common/floppy_formats.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_io.h"
#include "platform/byte_order.h"
#include "platform/dos.h"

namespace kit {

using namespace pc;
using namespace pc::fat;

namespace {

// Cluster sizes of FAT16 volumes by size, as DOS formats them.
struct Fat16Size {
    uint32_t up_to_sectors;
    uint8_t per_cluster;
};
constexpr Fat16Size FAT16_SIZES[] = {{262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}, {4194304, 64}};
constexpr uint32_t FAT12_BELOW = 32680;   // 16 MiB: smaller disks get FAT12

// xor ax,ax; int 16h; int 19h: wait for a key, then try the next boot device.
constexpr uint8_t NO_SYSTEM_CODE[] = {0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19};

struct Choice {
    uint8_t media, per_cluster;
    uint16_t root_entries, sectors_per_track, heads;
    uint8_t drive;
    uint32_t fat_sectors;
};

// The clusters left beside FATs of `fat_sectors`, if FATs of that size
// can hold them.
bool fits(const FatFormat& o, const Choice& c, uint32_t fat_sectors, uint32_t& clusters, uint32_t& need) {
    const uint32_t root_sectors = (uint32_t(c.root_entries) * ENTRY_SIZE + SECTOR_SIZE - 1) / SECTOR_SIZE;
    const uint64_t used = uint64_t(o.reserved_sectors) + uint64_t(o.fat_count) * fat_sectors + root_sectors;
    if (used >= o.total_sectors) return false;
    clusters = uint32_t((o.total_sectors - used) / c.per_cluster);
    const uint64_t entries = uint64_t(clusters) + 2;
    const uint64_t bytes = fat_type_for(clusters) == FatType::fat12 ? (entries * 3 + 1) / 2 : entries * 2;
    need = uint32_t((bytes + SECTOR_SIZE - 1) / SECTOR_SIZE);
    return need <= fat_sectors;
}

// The smallest FAT that covers the clusters remaining beside it. Grown
// from one sector it can overshoot where the cluster count falls from
// FAT16 to FAT12, so it is shrunk again afterwards.
bool fat_size_for(const FatFormat& o, const Choice& c, uint32_t& fat_sectors, uint32_t& clusters) {
    uint32_t need = 0;
    fat_sectors = 1;
    while (!fits(o, c, fat_sectors, clusters, need)) {
        if (need <= fat_sectors || need > 0xFFFF) return false;
        fat_sectors = need;
    }
    uint32_t smaller_clusters = 0;
    while (fat_sectors > 1 && fits(o, c, fat_sectors - 1, smaller_clusters, need)) {
        --fat_sectors;
        clusters = smaller_clusters;
    }
    return clusters > 0 && clusters <= MAX_FAT16_CLUSTERS;
}

bool choose(const FatFormat& o, Choice& c) {
    const std::optional<FloppyFormat> floppy = floppy_of_sectors(o.total_sectors);
    c.media = o.media ? o.media : floppy ? floppy->media : 0xF8;
    c.root_entries = o.root_entries ? o.root_entries : floppy ? floppy->root_entries : 512;
    c.sectors_per_track = o.sectors_per_track ? o.sectors_per_track
                          : floppy            ? uint16_t(floppy->chs.sectors)
                                              : 63;
    c.heads = o.heads ? o.heads : floppy ? uint16_t(floppy->chs.heads) : 16;
    c.drive = o.drive_number ? *o.drive_number : floppy ? 0x00 : 0x80;
    if (o.reserved_sectors == 0 || o.fat_count == 0 || o.total_sectors == 0) return false;

    uint32_t clusters = 0;
    if (o.sectors_per_cluster || floppy) {
        c.per_cluster = o.sectors_per_cluster ? o.sectors_per_cluster : floppy->sectors_per_cluster;
        if (c.per_cluster & (c.per_cluster - 1)) return false;
        return fat_size_for(o, c, c.fat_sectors, clusters);
    }
    if (o.total_sectors >= FAT12_BELOW) {
        for (const auto& s : FAT16_SIZES) {
            if (o.total_sectors > s.up_to_sectors) continue;
            c.per_cluster = s.per_cluster;
            return fat_size_for(o, c, c.fat_sectors, clusters);
        }
        return false;
    }
    for (c.per_cluster = 1; c.per_cluster <= 64; c.per_cluster *= 2)
        if (fat_size_for(o, c, c.fat_sectors, clusters) && clusters <= MAX_FAT12_CLUSTERS) return true;
    return false;
}

void put_text(uint8_t* at, const std::string& text, size_t width) {
    memset(at, ' ', width);
    memcpy(at, text.data(), std::min(text.size(), width));
}

std::array<uint8_t, SECTOR_SIZE> boot_sector(const FatFormat& o, const Choice& c, FatType type) {
    std::array<uint8_t, SECTOR_SIZE> bs{};
    if (o.boot_template) {
        bs = *o.boot_template;
    } else {
        bs[BS_jmpBoot] = 0xEB;
        bs[BS_jmpBoot + 1] = BS_BootCode - 2;
        bs[BS_jmpBoot + 2] = 0x90;
        memcpy(&bs[BS_BootCode], NO_SYSTEM_CODE, sizeof NO_SYSTEM_CODE);
    }
    if (!o.oem_name.empty() || !o.boot_template)
        put_text(&bs[BS_OEMName], o.oem_name.empty() ? "MSDOS5.0" : o.oem_name, 8);
    memset(&bs[BPB_BytsPerSec], 0, BS_BootCode - BPB_BytsPerSec);
    put16(bs.data() + BPB_BytsPerSec, SECTOR_SIZE);
    bs[BPB_SecPerClus] = c.per_cluster;
    put16(bs.data() + BPB_RsvdSecCnt, o.reserved_sectors);
    bs[BPB_NumFATs] = o.fat_count;
    put16(bs.data() + BPB_RootEntCnt, c.root_entries);
    if (o.total_sectors <= 0xFFFF)
        put16(bs.data() + BPB_TotSec16, uint16_t(o.total_sectors));
    else
        put32(bs.data() + BPB_TotSec32, o.total_sectors);
    bs[BPB_Media] = c.media;
    put16(bs.data() + BPB_FATSz16, uint16_t(c.fat_sectors));
    put16(bs.data() + BPB_SecPerTrk, c.sectors_per_track);
    put16(bs.data() + BPB_NumHeads, c.heads);
    put32(bs.data() + BPB_HiddSec, o.hidden_sectors);
    bs[BS_DrvNum] = c.drive;
    bs[BS_BootSig] = 0x29;
    put32(bs.data() + BS_VolID, o.volume_id);
    put_text(&bs[BS_VolLab], o.label.empty() ? "NO NAME" : o.label, 11);
    put_text(&bs[BS_FilSysType], type == FatType::fat12 ? "FAT12" : "FAT16", 8);
    bs[BS_Signature] = 0x55;
    bs[BS_Signature + 1] = 0xAA;
    return bs;
}

uint8_t write_region(BlockDevice& device, uint32_t lba, uint32_t count, const uint8_t* first) {
    constexpr uint32_t CHUNK = 32;
    std::vector<uint8_t> zeros(CHUNK * SECTOR_SIZE);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(CHUNK, count - done);
        std::fill(zeros.begin(), zeros.end(), 0);
        if (done == 0 && first) memcpy(zeros.data(), first, SECTOR_SIZE);
        if (uint8_t err = disk_write_error(device.write(lba + done, n, zeros.data()))) return err;
        done += n;
    }
    return DOS_OK;
}

}   // namespace

// The boot sector goes last: a format cut short leaves no BPB that
// describes half-written tables.
uint8_t format_fat_volume(BlockDevice& device, const FatFormat& o) {
    Choice c{};
    if (o.label.size() > 11 || o.oem_name.size() > 8 || !choose(o, c)) return DOS_GENERAL_FAILURE;
    uint32_t clusters = 0, fat_sectors = 0;
    fat_size_for(o, c, fat_sectors, clusters);
    const auto bs = boot_sector(o, c, fat_type_for(clusters));
    Layout l;
    if (read_layout(bs.data(), device.sector_count(), l)) return DOS_GENERAL_FAILURE;

    if (uint8_t err = write_region(device, 1, l.fat_start - 1, nullptr)) return err;
    uint8_t fat_head[SECTOR_SIZE] = {c.media, 0xFF, 0xFF, uint8_t(l.type == FatType::fat16 ? 0xFF : 0)};
    for (uint32_t i = 0; i < l.fat_count; ++i)
        if (uint8_t err = write_region(device, l.fat_start + i * l.fat_sectors, l.fat_sectors, fat_head))
            return err;
    RawEntry label{};
    if (!o.label.empty() && o.label_entry) {
        put_text(&label[DIR_Name], o.label, 11);
        label[DIR_Attr] = ATTR_VOLUME;
        put16(label.data() + DIR_WrtTime, o.label_time);
        put16(label.data() + DIR_WrtDate, o.label_date);
    }
    uint8_t root_head[SECTOR_SIZE] = {};
    memcpy(root_head, label.data(), label.size());
    if (uint8_t err = write_region(device, l.root_start, l.root_sectors, root_head)) return err;
    return disk_write_error(device.write(0, 1, bs.data()));
}

}   // namespace kit
