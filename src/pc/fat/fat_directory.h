// SPDX-License-Identifier: MIT
// Directories of a FAT volume as rows of 32-byte entries: a FAT12/16 root
// in its fixed region after the FATs, any other directory, FAT32's root
// among them, in its cluster chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/fat/fat_volume.h"
#include "pc/interfaces/file_system.h"
#include "platform/pc_constants.h"

namespace pc::fat {

enum DirEntryOffset : size_t {
    DIR_Name = 0,   // 11 bytes
    DIR_Attr = 11,
    DIR_NTRes = 12,
    DIR_CrtTimeTenth = 13,
    DIR_CrtTime = 14,
    DIR_CrtDate = 16,
    DIR_LstAccDate = 18,
    DIR_FstClusHI = 20,
    DIR_WrtTime = 22,
    DIR_WrtDate = 24,
    DIR_FstClusLO = 26,
    DIR_FileSize = 28,
};

constexpr uint32_t ENTRY_SIZE = 32;
constexpr uint32_t ENTRIES_PER_SECTOR = SECTOR_SIZE / ENTRY_SIZE;
constexpr uint8_t DELETED = 0xE5;
constexpr uint8_t KANJI_E5 = 0x05;   // a name's first byte E5h, stored so it is not taken as deleted

using RawEntry = std::array<uint8_t, ENTRY_SIZE>;

Slot classify(const RawEntry& raw);
DirEntry decode(const RawEntry& raw);
// FAT32 keeps a cluster's high 16 bits in DIR_FstClusHI; FAT12/16 have
// no use for that word (OS/2 kept other things there) and ignore it.
uint32_t first_cluster(const RawEntry& raw, FatType type);
void set_first_cluster(RawEntry& raw, uint32_t cluster, FatType type);
// The name as it is stored: a leading E5h becomes 05h.
void store_name(RawEntry& raw, const DirName& name);
bool is_subdirectory(const RawEntry& raw);

// One directory's place: FAT12/16's fixed root, or the clusters of its
// chain from `first`.
struct Directory {
    bool fixed = false;
    uint32_t first = 0;
    std::vector<uint32_t> clusters;
    uint32_t entries = 0;
};

// A chain with a loop or a cluster out of range is DOS_GENERAL_FAILURE, as
// is an id that names no cluster.
uint8_t open_directory(Volume& v, uint16_t id, Directory& out);
// The directory whose chain starts at `cluster`, 0 the root.
uint8_t open_directory_at(Volume& v, uint32_t cluster, Directory& out);
uint8_t read_entry(Volume& v, const Directory& d, uint32_t index, RawEntry& out);
uint8_t write_entry(Volume& v, const Directory& d, uint32_t index, const RawEntry& raw);
// The index of the first 00h entry, or d.entries when there is none.
uint8_t end_index(Volume& v, const Directory& d, uint32_t& out);
// The lowest free slot (deleted or past the end); `found` false when full.
uint8_t find_free_slot(Volume& v, const Directory& d, uint32_t& index, bool& found);
// The live entry named `name` that `want` accepts; `found` false when none.
uint8_t find_entry(Volume& v, const Directory& d, const DirName& name, bool (*want)(const RawEntry&),
                   uint32_t& index, RawEntry& raw, bool& found);

}   // namespace pc::fat
