// SPDX-License-Identifier: MIT
#include "pc/dos/partition_table.h"
#include "platform/pc_constants.h"

#include <optional>
#include <set>

#include "pc/common/chs.h"
#include "pc/fat/fat_boot_sector.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

// Offsets in a master or extended boot record.

// No disk has more logical drives than there are letters.
constexpr int MAX_CHAIN_LINKS = 26;

// An extended boot record is held to this check alone, while sector 0 must pass
// valid_partition_table as well.
bool has_signature(const uint8_t* sector) {
    return sector[MBR_SIGNATURE] == 0x55 && sector[MBR_SIGNATURE + 1] == 0xAA;
}

}   // namespace

std::array<PartitionEntry, 4> partition_entries(const uint8_t* sector) {
    std::array<PartitionEntry, 4> out;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* e = sector + MBR_TABLE + i * MBR_ENTRY_SIZE;
        out[i] = {e[PART_BOOT_FLAG], e[PART_TYPE], get32(e + PART_START_LBA), get32(e + PART_SECTORS)};
    }
    return out;
}

std::string partition_type_name(uint8_t type) {
    switch (type) {
        case 0x00: return "unused";
        case 0x01: return "FAT12";
        case 0x04: return "FAT16 (under 32 MB)";
        case 0x05: return "extended";
        case 0x06: return "FAT16 (32 MB and over)";
        case 0x07: return "NTFS, exFAT or HPFS";
        case 0x0B: return "FAT32";
        case 0x0C: return "FAT32 (LBA)";
        case 0x0E: return "FAT16 (LBA)";
        case 0x0F: return "extended (LBA)";
        case 0x11: return "hidden FAT12";
        case 0x14: return "hidden FAT16 (under 32 MB)";
        case 0x16: return "hidden FAT16";
        case 0x1B: return "hidden FAT32";
        case 0x1C: return "hidden FAT32 (LBA)";
        case 0x1E: return "hidden FAT16 (LBA)";
        case 0x82: return "Linux swap";
        case 0x83: return "Linux";
        case 0x85: return "Linux extended";
        case 0x8E: return "Linux LVM";
        case 0xA5: return "FreeBSD";
        case 0xA6: return "OpenBSD";
        case 0xA9: return "NetBSD";
        case 0xEE: return "GPT protective";
        case 0xEF: return "EFI system";
        case 0xFD: return "Linux RAID";
        default: return "unknown";
    }
}

// Below a FAT32-capable level 0Bh and 0Ch fail here, so find_disk_volumes lists them as passed
// over instead of giving them a volume.
bool is_dos_partition(uint8_t type, const DosLevel& dos) {
    return type == PART_FAT12 || type == PART_FAT16_SMALL || type == PART_FAT16 || type == PART_FAT16_LBA ||
           (dos.fat32 && is_fat32_partition(type));
}

bool is_fat32_partition(uint8_t type) { return type == PART_FAT32 || type == PART_FAT32_LBA; }

bool is_lba_partition(uint8_t type) {
    return type == PART_FAT32_LBA || type == PART_FAT16_LBA || type == PART_EXTENDED_LBA;
}

bool is_extended_partition(uint8_t type) { return type == PART_EXTENDED || type == PART_EXTENDED_LBA; }

// Judges by type alone and returns a pointer into the caller's buffer, good only as long as that
// buffer is. It must pick the same entry as find_disk_volumes, because read_hard_disk chooses from
// its type how the chain's sectors are read.
const uint8_t* first_extended_entry(const uint8_t* sector0) {
    for (size_t i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = sector0 + MBR_TABLE + i * MBR_ENTRY_SIZE;
        if (is_extended_partition(e[PART_TYPE])) return e;
    }
    return nullptr;
}

bool valid_partition_table(const uint8_t* sector) {
    if (!has_signature(sector)) return false;
    bool used = false;
    for (const PartitionEntry& e : partition_entries(sector)) {
        // Tested before the type, so an odd flag in an unused entry also rejects the table.
        if (e.boot != 0x00 && e.boot != 0x80) return false;
        if (e.type == 0) continue;
        // Added in 64 bits so the sum cannot wrap: start FFFFFFFFh with 2 sectors makes 100000001h
        // and is refused, where 32 bits would give 1 and pass. The chain walk relies on this bound
        // when it narrows sector numbers to 32 bits.
        if (e.start == 0 || e.sectors == 0 || e.start + uint64_t(e.sectors) > UINT32_MAX) return false;
        used = true;
    }
    // Four empty entries are no table, which leaves find_disk_volumes free to try the sector as a
    // FAT boot sector.
    return used;
}

bool looks_like_fat_boot_sector(const uint8_t* sector) {
    bool jump = sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90);
    uint16_t bytes = get16(sector + BPB_BytsPerSec);
    uint8_t per_cluster = sector[BPB_SecPerClus];
    uint8_t fats = sector[BPB_NumFATs];
    // Sectors per cluster must be a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero needs its own
    // test, since it would pass the mask.
    return jump && bytes == SECTOR_SIZE && per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0 &&
           get16(sector + BPB_RsvdSecCnt) != 0 && fats >= 1 && fats <= 4 && sector[BPB_Media] >= 0xF0 &&
           bpb_total_sectors(sector) != 0;
}

uint32_t bpb_total_sectors(const uint8_t* sector) {
    uint16_t small = get16(sector + BPB_TotSec16);
    return small ? small : get32(sector + BPB_TotSec32);
}

DiskVolumes find_disk_volumes(const uint8_t* sector0, const SectorReader& read, const DosLevel& dos) {
    DiskVolumes out;
    if (!valid_partition_table(sector0)) {
        // A disk formatted as one big floppy: the volume starts at sector 0.
        if (looks_like_fat_boot_sector(sector0)) out.primaries.push_back({0, bpb_total_sectors(sector0)});
        return out;
    }
    out.table = true;
    const PartitionEntry* extended = nullptr;
    // Kept in a named local because `extended` points into it until the chain has been walked.
    auto entries = partition_entries(sector0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const PartitionEntry& e = entries[i];
        // Numbered by table slot, so an empty slot still uses up its number: a volume in the third
        // slot is 3 even when the second is unused.
        const VolumeExtent extent{e.start, e.sectors, int(i) + 1, e.type};
        if (is_dos_partition(e.type, dos))
            out.primaries.push_back(extent);
        else if (is_extended_partition(e.type) && !extended)
            extended = &e;
        else if (e.type != 0)
            out.passed_over.push_back(extent);
    }
    if (!extended) return out;

    // Each extended boot record holds one logical drive, relative to
    // itself, and the link to the next record, relative to the extended
    // partition's start.
    const uint64_t base = extended->start;
    // One past the partition's last sector; both logical drives and links are held below it.
    const uint64_t end = base + extended->sectors;
    std::set<uint64_t> seen;
    uint64_t at = base;
    uint8_t record[SECTOR_SIZE];
    for (int links = 0; links < MAX_CHAIN_LINKS; ++links) {
        // A link may lead backwards, so a record met before means a loop, and the walk ends with
        // the volumes found so far.
        if (!seen.insert(at).second) break;
        // The cast loses nothing: `at` stays below `end`, which the table check kept within 32
        // bits.
        if (read(uint32_t(at), record) != 0 || !has_signature(record)) break;
        std::optional<uint64_t> next;
        bool have_logical = false;
        // The drive and the link may sit in any of the four slots; the first usable one of each
        // counts. With the partition at 1000, a link of 4000 leads to the record at 5000, and a
        // start of 63 in that record puts its volume at 5063.
        for (const PartitionEntry& e : partition_entries(record)) {
            // An entry that is empty or runs past the partition is skipped without ending the
            // search, so a later slot can still supply the drive.
            if (is_dos_partition(e.type, dos) && !have_logical && e.start && e.sectors &&
                at + e.start + e.sectors <= end) {
                // The number comes from the drives found so far, so a record without a usable one
                // takes none. The LBA mark is the outer partition's type, not that of the link
                // that led here.
                out.logicals.push_back({uint32_t(at + e.start), e.sectors, 5 + int(out.logicals.size()),
                                        e.type, extended->type == PART_EXTENDED_LBA});
                have_logical = true;
            } else if (is_extended_partition(e.type) && !next && e.start) {
                next = base + e.start;
            }
        }
        if (!next || *next >= end) break;
        at = *next;
    }
    return out;
}

}   // namespace pc
