// SPDX-License-Identifier: MIT
// The partition table of a hard disk's first sector and the chain of
// extended boot records behind it, as DOS reads them to give letters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc/dos/dos_level.h"

namespace pc {

struct PartitionEntry {
    uint8_t boot = 0;   // 80h active, 00h not
    uint8_t type = 0;
    uint32_t start = 0;   // relative sector
    uint32_t sectors = 0;
};

std::array<PartitionEntry, 4> partition_entries(const uint8_t* sector);

// The FAT volumes a DOS of that level gives a letter: 01h, 04h, 06h and
// 0Eh, and from 7.10 on FAT32's 0Bh and 0Ch.
bool is_dos_partition(uint8_t type, const DosLevel& dos);
// 0Bh, 0Ch.
bool is_fat32_partition(uint8_t type);
// 0Ch, 0Eh, 0Fh: the types a DOS 7 reads by sector number.
bool is_lba_partition(uint8_t type);
// 05h, 0Fh.
bool is_extended_partition(uint8_t type);

// 55AAh, every boot flag 00h or 80h, and at least one entry in use whose
// extent is not absurd.
bool valid_partition_table(const uint8_t* sector);

// A jump and a BPB that holds up at a glance: what a volume formatted
// without a partition table has in its first sector.
bool looks_like_fat_boot_sector(const uint8_t* sector);
// The BPB's sector count (16-bit field, else the 32-bit one).
uint32_t bpb_total_sectors(const uint8_t* sector);

// The name of a partition type, as partitioning tools call it: "FAT32",
// "Linux"; "unknown" for a number no tool names.
std::string partition_type_name(uint8_t type);

struct VolumeExtent {
    uint32_t start = 0;     // absolute sector on the disk
    uint32_t sectors = 0;   // 0 when only the BPB can tell
    // The entry that gives it, numbered as Linux numbers them: 1 to 4 in
    // the master boot record, 5 on for the logical drives in chain order;
    // 0 for a disk without a partition table. Its type; 0 there too.
    int entry = 0;
    uint8_t type = 0;
    bool lba_extended = false;   // a logical drive of an extended partition of type 0Fh
};

struct DiskVolumes {
    bool table = false;                    // a partition table that holds up
    std::vector<VolumeExtent> primaries;   // table order; the first gets an early letter
    std::vector<VolumeExtent> logicals;    // chain order
    // Entries in use that give DOS no volume: neither DOS nor extended
    // types, or a second extended partition.
    std::vector<VolumeExtent> passed_over;
};

// Reads one sector of the disk, returning an INT 13h status.
using SectorReader = std::function<uint8_t(uint32_t lba, uint8_t* buffer)>;

// The DOS volumes of a disk whose first sector is `sector0`, as a DOS of
// that level finds them. Extended boot records are read through `read`;
// the chain ends at a read error, a missing signature, a link outside the
// extended partition, a loop, or after more links than letters exist.
DiskVolumes find_disk_volumes(const uint8_t* sector0, const SectorReader& read, const DosLevel& dos = {});

// The extended partition whose chain a DOS follows: the first entry of an
// extended type; none without one.
const uint8_t* first_extended_entry(const uint8_t* sector0);

}   // namespace pc
