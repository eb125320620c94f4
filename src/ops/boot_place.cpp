// SPDX-License-Identifier: MIT
#include "ops/boot_place.h"

#include <stdint.h>
#include <string.h>

#include "frame/state.h"
#include "platform/bios.h"
#include "record/check_record.h"

// Hard-disk volumes get their letters from C: on, after the two floppies.
enum { FIRST_DISK_DRIVE = 2, LAST_DRIVE = 25 };
enum { LAST_CYLINDER = 1023, MAX_HARD_DISKS = HARD_DISK_NUMBER_BITS + 1 };
// No disk has more logical drives than there are letters.
enum { MAX_CHAIN_LINKS = 26 };
// The BPB fields that tell a volume formatted without a partition table.
enum {
    BPB_BytsPerSec = 11,
    BPB_SecPerClus = 13,
    BPB_RsvdSecCnt = 14,
    BPB_NumFATs = 16,
    BPB_TotSec16 = 19,
    BPB_Media = 21,
    BPB_TotSec32 = 32,
};
// The order in which DOS hands out the hard-disk letters.
enum letter_pass { FIRST_PRIMARIES, LOGICAL_DRIVES, OTHER_PRIMARIES };

// Counts down the volumes DOS lettered before the one sought.
struct volume_search {
    uint16_t before;
    int found;
    uint8_t drive;
    uint32_t start;
};

// As DOS's block driver addresses a sector: ten bits of cylinder at most.
static int read_lba(uint8_t drive, const bios_geometry* g, uint32_t lba, uint8_t* buffer) {
    uint32_t track = lba / g->sectors;
    uint32_t cylinder = track / g->heads;
    if (cylinder > LAST_CYLINDER) return 0;
    return bios_disk(BIOS_READ, drive, (uint16_t)(track % g->heads), (uint16_t)cylinder,
                     (uint8_t)(lba % g->sectors + 1), 1, buffer) == BIOS_OK;
}

static int has_signature(const uint8_t* sector) {
    return sector[MBR_SIGNATURE] == 0x55 && sector[MBR_SIGNATURE + 1] == 0xAA;
}

static const uint8_t* table_entry(const uint8_t* sector, int i) {
    return sector + MBR_TABLE + i * MBR_ENTRY_SIZE;
}

// The types DOS letters: FAT32's too from DOS 7.10 on.
static int is_dos_type(uint8_t type) {
    uint8_t major = reg_lo(running_dos), minor = reg_hi(running_dos);
    int fat32 = major > 7 || (major == 7 && minor >= 10);
    return type == PART_FAT12 || type == PART_FAT16_SMALL || type == PART_FAT16 || type == PART_FAT16_LBA ||
           (fat32 && (type == PART_FAT32 || type == PART_FAT32_LBA));
}

static int is_extended_type(uint8_t type) { return type == PART_EXTENDED || type == PART_EXTENDED_LBA; }

static int valid_partition_table(const uint8_t* sector) {
    if (!has_signature(sector)) return 0;
    int used = 0;
    for (int i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = table_entry(sector, i);
        if (e[PART_BOOT_FLAG] != 0x00 && e[PART_BOOT_FLAG] != 0x80) return 0;
        if (e[PART_TYPE] == 0) continue;
        uint32_t start = get32(e + PART_START_LBA), sectors = get32(e + PART_SECTORS);
        if (start == 0 || sectors == 0 || sectors > UINT32_MAX - start) return 0;
        used = 1;
    }
    return used;
}

static int looks_like_fat_boot_sector(const uint8_t* s) {
    int jump = s[0] == 0xE9 || (s[0] == 0xEB && s[2] == 0x90);
    uint8_t per_cluster = s[BPB_SecPerClus];
    uint32_t total = get16(s + BPB_TotSec16) ? get16(s + BPB_TotSec16) : get32(s + BPB_TotSec32);
    return jump && get16(s + BPB_BytsPerSec) == SECTOR_SIZE && per_cluster != 0 &&
           (per_cluster & (per_cluster - 1)) == 0 && get16(s + BPB_RsvdSecCnt) != 0 && s[BPB_NumFATs] >= 1 &&
           s[BPB_NumFATs] <= 4 && s[BPB_Media] >= 0xF0 && total != 0;
}

static void offer(volume_search* s, uint8_t drive, uint32_t start) {
    if (s->found) return;
    if (s->before != 0) {
        --s->before;
        return;
    }
    s->found = 1;
    s->drive = drive;
    s->start = start;
}

// The first DOS primary partition, or the others after it. A disk without
// a partition table holds one volume from sector 0 when it is formatted so.
static void offer_primaries(volume_search* s, uint8_t drive, const uint8_t* mbr, int first) {
    if (!valid_partition_table(mbr)) {
        if (first && looks_like_fat_boot_sector(mbr)) offer(s, drive, 0);
        return;
    }
    int n = 0;
    for (int i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = table_entry(mbr, i);
        if (!is_dos_type(e[PART_TYPE])) continue;
        if ((n++ == 0) == (first != 0)) offer(s, drive, get32(e + PART_START_LBA));
    }
}

// One extended boot record: its logical drive, relative to the record, and
// the link to the next, relative to the extended partition. 0 at the chain's end.
static uint32_t offer_logical(volume_search* s, uint8_t drive, const uint8_t* ebr, uint32_t at, uint32_t base,
                              uint32_t end) {
    uint32_t next = 0;
    int have_logical = 0, have_link = 0;
    for (int i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = table_entry(ebr, i);
        uint32_t start = get32(e + PART_START_LBA), sectors = get32(e + PART_SECTORS);
        if (is_dos_type(e[PART_TYPE]) && !have_logical && start && sectors && start <= end - at &&
            sectors <= end - at - start) {
            offer(s, drive, at + start);
            have_logical = 1;
        } else if (is_extended_type(e[PART_TYPE]) && !have_link && start) {
            have_link = 1;
            if (start < end - base) next = base + start;
        }
    }
    return next;
}

// The logical drives of the first extended partition, in chain order. The
// chain ends at a read error, a missing signature, a link outside the
// extended partition or back to a record seen before.
static void offer_logicals(volume_search* s, uint8_t drive, const bios_geometry* g, const uint8_t* mbr,
                           uint8_t* ebr) {
    if (!valid_partition_table(mbr)) return;
    const uint8_t* extended = 0;
    for (int i = 0; i < MBR_ENTRIES && !extended; ++i)
        if (is_extended_type(table_entry(mbr, i)[PART_TYPE])) extended = table_entry(mbr, i);
    if (!extended) return;
    uint32_t base = get32(extended + PART_START_LBA);
    uint32_t end = base + get32(extended + PART_SECTORS);
    uint32_t seen[MAX_CHAIN_LINKS];
    uint32_t at = base;
    for (int links = 0; links < MAX_CHAIN_LINKS && at != 0 && !s->found; ++links) {
        for (int j = 0; j < links; ++j)
            if (seen[j] == at) return;
        seen[links] = at;
        if (!read_lba(drive, g, at, ebr) || !has_signature(ebr)) return;
        at = offer_logical(s, drive, ebr, at, base, end);
    }
}

// The disk's first sector as it will be after the repair. A disk whose
// first sector cannot be read has no volumes DOS can find.
static const uint8_t* first_sector(uint8_t drive, int mbr_restored, uint8_t* buffer) {
    if (mbr_restored && drive == stored_rec.bios_drive) return stored_rec.mbr;
    return bios_disk(BIOS_READ, drive, 0, 0, 1, 1, buffer) == BIOS_OK ? buffer : 0;
}

// The hard disks answer one after another from 80h, as the BIOS numbers them.
// The sectors are read into the program's own memory: on a real DOS the
// program cannot address work_buf's bytes directly.
static void search_disks(volume_search* s, letter_pass pass, int mbr_restored) {
    uint8_t mbr[SECTOR_SIZE], ebr[SECTOR_SIZE];
    bios_geometry g;
    for (int n = 0; n < MAX_HARD_DISKS && !s->found; ++n) {
        uint8_t drive = (uint8_t)(FIRST_HARD_DISK + n);
        if (!bios_drive_geometry(drive, &g)) return;
        const uint8_t* table = first_sector(drive, mbr_restored, mbr);
        if (!table) continue;
        if (pass == LOGICAL_DRIVES)
            offer_logicals(s, drive, &g, table, ebr);
        else
            offer_primaries(s, drive, table, pass == FIRST_PRIMARIES);
    }
}

// The recorded cylinder, head and sector as a sector number under g; 0
// when they lie outside it.
static int recorded_lba(const bios_geometry* g, uint32_t* lba) {
    uint16_t cylinder = packed_cylinder(stored_rec.bios_cyl, stored_rec.bios_sect);
    uint8_t sector = packed_sector(stored_rec.bios_sect);
    if (sector == 0 || sector > g->sectors || stored_rec.bios_head >= g->heads || cylinder > g->max_cylinder)
        return 0;
    *lba = ((uint32_t)cylinder * g->heads + stored_rec.bios_head) * g->sectors + sector - 1u;
    return 1;
}

int boot_record_in_place(int mbr_restored) {
    uint16_t drive = get16(stored_rec.drive);
    volume_search s;
    memset(&s, 0, sizeof s);
    if (drive < FIRST_DISK_DRIVE) {
        offer(&s, (uint8_t)drive, 0);
    } else if (drive <= LAST_DRIVE) {
        s.before = (uint16_t)(drive - FIRST_DISK_DRIVE);
        search_disks(&s, FIRST_PRIMARIES, mbr_restored);
        search_disks(&s, LOGICAL_DRIVES, mbr_restored);
        search_disks(&s, OTHER_PRIMARIES, mbr_restored);
    }
    if (!s.found || s.drive != stored_rec.bios_drive) return 0;
    bios_geometry g;
    uint32_t lba = 0;
    if (!bios_drive_geometry(s.drive, &g) || !recorded_lba(&g, &lba)) return 0;
    return lba == s.start;
}
