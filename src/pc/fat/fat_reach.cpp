// SPDX-License-Identifier: MIT
#include "pc/fat/fat_reach.h"

#include <cstring>
#include <utility>

#include "platform/byte_order.h"

namespace pc::fat {

namespace {

bool is_dot_entry(const RawEntry& raw) { return raw[DIR_Name] == '.'; }

// Marks the chain from `cluster` up to its end, a cluster out of range, or
// one marked before, whose successors are then marked already.
uint8_t mark_chain(FatTable& fat, uint32_t cluster, std::vector<bool>& reached) {
    while (fat.in_range(cluster) && !reached[cluster]) {
        reached[cluster] = true;
        if (uint8_t err = fat.get(cluster, cluster)) return err;
        if (fat.is_end(cluster)) return DOS_OK;
    }
    return DOS_OK;
}

// Every cluster that some entry other than slot `index` of the directory
// starting at `dir` reaches, in every directory the root leads to (each
// named by its first cluster, 0 the root). `complete` false when a
// directory cannot be read; a FAT sector that cannot be read is that
// read's error.
uint8_t mark_others(Volume& v, FatTable& fat, uint32_t dir, uint32_t index, std::vector<bool>& reached,
                    bool& complete) {
    complete = false;
    std::vector<uint32_t> pending{0};
    std::vector<bool> listed(reached.size());
    const FatType type = v.layout().type;
    // FAT32's root is a chain too, which no entry names but a damaged
    // chain may run into.
    if (fat.in_range(v.layout().root_cluster)) {
        listed[v.layout().root_cluster] = true;
        if (uint8_t err = mark_chain(fat, v.layout().root_cluster, reached)) return err;
    }
    while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        Directory d;
        uint32_t end = 0;
        // A directory whose own chain is damaged holds nothing DOS can reach.
        if (open_directory_at(v, id, d)) continue;
        if (end_index(v, d, end)) return DOS_OK;
        for (uint32_t i = 0; i < end; ++i) {
            RawEntry raw;
            if (read_entry(v, d, i, raw)) return DOS_OK;
            if (classify(raw) != Slot::entry || (d.first == dir && i == index)) continue;
            const uint32_t first = first_cluster(raw, type);
            if (uint8_t err = mark_chain(fat, first, reached)) return err;
            if (is_subdirectory(raw) && !is_dot_entry(raw) && fat.in_range(first) && !listed[first]) {
                listed[first] = true;
                pending.push_back(first);
            }
        }
    }
    complete = true;
    return DOS_OK;
}

}   // namespace

uint8_t clusters_to_free(Volume& v, FatTable& fat, const Directory& dir, uint32_t index, const RawEntry& raw,
                         std::vector<uint32_t>& own) {
    own.clear();
    const uint64_t cluster_bytes = v.layout().cluster_bytes();
    const uint64_t needed = (uint64_t(get32(raw.data() + DIR_FileSize)) + cluster_bytes - 1) / cluster_bytes;
    std::vector<bool> reached(size_t(v.layout().max_cluster()) + 1);
    bool complete = false;
    if (uint8_t err = mark_others(v, fat, dir.first, index, reached, complete)) return err;
    if (!complete) return DOS_OK;
    std::vector<uint32_t> found;
    std::vector<bool> taken(reached.size());
    uint64_t walked = 0;
    for (uint32_t c = first_cluster(raw, v.layout().type); walked < needed && fat.in_range(c) && !taken[c];
         ++walked) {
        // A cluster the FAT calls free or bad is no part of the file: the
        // new contents may be given it, and freeing it would take it back.
        uint32_t next = 0;
        if (uint8_t err = fat.get(c, next)) return err;
        if (!fat.is_end(next) && !fat.in_range(next)) break;
        taken[c] = true;
        if (!reached[c]) found.push_back(c);
        if (fat.is_end(next)) break;
        c = next;
    }
    own = std::move(found);
    return DOS_OK;
}

}   // namespace pc::fat
