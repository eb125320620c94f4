// SPDX-License-Identifier: MIT
#include "pc/fat/fat_directory.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc::fat {

namespace {

// Slot indexes are 16-bit.
constexpr uint32_t MAX_ENTRIES = 0x10000;

// The fixed root is one run of sectors, while a chained directory is found through its cluster
// list. With 16 entries to a sector and 4 sectors to a cluster, entry 100 is in sector 6, so in
// clusters[1], sector 2. The index must be below d.entries, since it picks the cluster unchecked.
uint32_t entry_sector(const Volume& v, const Directory& d, uint32_t index) {
    const Layout& l = v.layout();
    const uint32_t sector = index / ENTRIES_PER_SECTOR;
    if (d.fixed) return l.root_start + sector;
    return l.cluster_sector(d.clusters[sector / l.sectors_per_cluster]) + sector % l.sectors_per_cluster;
}

}   // namespace

Slot classify(const RawEntry& raw) {
    if (raw[DIR_Name] == 0x00) return Slot::end;
    // A skipped slot holds nothing to show, but unlike the 00h entry it does not end the
    // directory, so scans go on past it.
    if (raw[DIR_Name] == DELETED || (raw[DIR_Attr] & ATTR_BITS) == ATTR_LONG_NAME) return Slot::skip;
    return Slot::entry;
}

DirEntry decode(const RawEntry& raw) {
    DirEntry e;
    memcpy(e.name.data(), &raw[DIR_Name], e.name.size());
    // Undoes what store_name did, so that find_entry can compare the result with a caller's name.
    if (e.name[0] == KANJI_E5) e.name[0] = DELETED;
    e.attrib = raw[DIR_Attr];
    e.time = get16(raw.data() + DIR_WrtTime);
    e.date = get16(raw.data() + DIR_WrtDate);
    e.size = get32(raw.data() + DIR_FileSize);
    return e;
}

uint32_t first_cluster(const RawEntry& raw, FatType type) {
    const uint32_t high = type == FatType::fat32 ? get16(raw.data() + DIR_FstClusHI) : 0;
    return high << 16 | get16(raw.data() + DIR_FstClusLO);
}

void set_first_cluster(RawEntry& raw, uint32_t cluster, FatType type) {
    put16(raw.data() + DIR_FstClusHI, type == FatType::fat32 ? uint16_t(cluster >> 16) : 0);
    put16(raw.data() + DIR_FstClusLO, uint16_t(cluster));
}

void store_name(RawEntry& raw, const DirName& name) {
    memcpy(&raw[DIR_Name], name.data(), name.size());
    if (raw[DIR_Name] == DELETED) raw[DIR_Name] = KANJI_E5;
}

bool is_subdirectory(const RawEntry& raw) {
    // The volume bit must be clear too, so an entry with both bits set is no subdirectory.
    return classify(raw) == Slot::entry && (raw[DIR_Attr] & (ATTR_DIRECTORY | ATTR_VOLUME)) == ATTR_DIRECTORY;
}

uint8_t open_directory(Volume& v, uint16_t id, Directory& out) {
    if (uint8_t err = v.check()) return err;
    const uint32_t cluster = v.dir_cluster(id);
    // Cluster 0 stands for the root in open_directory_at, so without this test an id that has no
    // cluster would open the root.
    if (id != 0 && cluster == 0) return DOS_GENERAL_FAILURE;
    return open_directory_at(v, cluster, out);
}

uint8_t open_directory_at(Volume& v, uint32_t cluster, Directory& out) {
    if (uint8_t err = v.check()) return err;
    out.clusters.clear();
    // On FAT32 this turns 0 into the root's real first cluster. On FAT12/16 root_cluster stays 0,
    // and a cluster still 0 here means the fixed root.
    if (cluster == 0) cluster = v.layout().root_cluster;
    out.fixed = cluster == 0;
    out.first = cluster;
    if (out.fixed) {
        out.entries = v.layout().root_entries;
        return DOS_OK;
    }
    FatTable* fat = nullptr;
    if (uint8_t err = v.table(fat)) return err;
    if (uint8_t err = fat->chain(cluster, out.clusters)) return err;
    // The product is taken in 64 bits and then capped: 1024 clusters of 4096 bytes would hold
    // 131072 entries, of which 65536 count.
    const uint64_t entries = uint64_t(out.clusters.size()) * v.layout().cluster_bytes() / ENTRY_SIZE;
    out.entries = entries > MAX_ENTRIES ? MAX_ENTRIES : uint32_t(entries);
    return DOS_OK;
}

uint8_t read_entry(Volume& v, const Directory& d, uint32_t index, RawEntry& out) {
    const uint8_t* sector = nullptr;
    if (uint8_t err = v.io().read_cached(entry_sector(v, d, index), sector)) return err;
    memcpy(out.data(), sector + index % ENTRIES_PER_SECTOR * ENTRY_SIZE, ENTRY_SIZE);
    return DOS_OK;
}

uint8_t write_entry(Volume& v, const Directory& d, uint32_t index, const RawEntry& raw) {
    const uint32_t lba = entry_sector(v, d, index);
    uint8_t sector[SECTOR_SIZE];
    // The disk is written by whole sectors, so the sector is read first to keep its other entries.
    if (uint8_t err = v.io().read(lba, 1, sector)) return err;
    memcpy(sector + index % ENTRIES_PER_SECTOR * ENTRY_SIZE, raw.data(), ENTRY_SIZE);
    return v.io().write(lba, 1, sector);
}

// The result is kept under the directory's first cluster, 0 for the fixed root, so later calls
// need no scan. A failed read returns before anything is kept.
uint8_t end_index(Volume& v, const Directory& d, uint32_t& out) {
    auto& cache = v.end_cache();
    if (auto it = cache.find(d.first); it != cache.end()) {
        out = it->second;
        return DOS_OK;
    }
    uint32_t index = 0;
    for (; index < d.entries; ++index) {
        RawEntry raw;
        if (uint8_t err = read_entry(v, d, index, raw)) return err;
        if (raw[DIR_Name] == 0x00) break;
    }
    cache[d.first] = index;
    out = index;
    return DOS_OK;
}

uint8_t find_free_slot(Volume& v, const Directory& d, uint32_t& index, bool& found) {
    uint32_t end = 0;
    if (uint8_t err = end_index(v, d, end)) return err;
    // With no deleted slot the loop stops at index == end, which is the 00h entry if there is one.
    // With 512 entries and an end of 40 that gives slot 40; with an end of 512 the directory is
    // full.
    for (index = 0; index < end; ++index) {
        RawEntry raw;
        if (uint8_t err = read_entry(v, d, index, raw)) return err;
        if (raw[DIR_Name] == DELETED) break;
    }
    found = index < d.entries;
    return DOS_OK;
}

uint8_t find_entry(Volume& v, const Directory& d, const DirName& name, bool (*want)(const RawEntry&),
                   uint32_t& index, RawEntry& raw, bool& found) {
    found = false;
    uint32_t end = 0;
    if (uint8_t err = end_index(v, d, end)) return err;
    for (index = 0; index < end; ++index) {
        if (uint8_t err = read_entry(v, d, index, raw)) return err;
        // `want` is asked only about live entries of that name, and the search goes on when it
        // refuses one. Unless `found` is set, `raw` is just the last slot read, if any.
        if (classify(raw) == Slot::entry && decode(raw).name == name && want(raw)) {
            found = true;
            return DOS_OK;
        }
    }
    return DOS_OK;
}

}   // namespace pc::fat
