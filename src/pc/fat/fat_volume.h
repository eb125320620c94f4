// SPDX-License-Identifier: MIT
// The state of one mounted FAT volume, shared by the file system and the
// files open on it: the device, the verdict of the boot-sector check, the
// layout, the FAT, the clusters promised to files not yet committed, and
// on FAT32 the numbers its directories go by.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_io.h"
#include "pc/fat/fat_table.h"
#include "pc/interfaces/block_device.h"

namespace pc::fat {

class Volume {
public:
    explicit Volume(std::unique_ptr<BlockDevice> device, FatTypes types = FatTypes::fat12_16)
        : io_(std::move(device)), types_(types) {}
    // Checks the boot sector at the first call; every call gives that verdict.
    uint8_t check();
    // The verdict refuses a boot sector that was read.
    bool bpb_refused() const { return bpb_refused_; }
    const Layout& layout() const { return layout_; }
    SectorIo& io() { return io_; }
    // The FAT, its sectors read when first needed.
    uint8_t table(FatTable*& out);
    // Free clusters not promised to a file being written, counted only
    // until `wanted` of them are found: `out` is at most `wanted`.
    uint8_t available_clusters(uint32_t wanted, uint32_t& out);
    uint32_t promised_clusters = 0;

    // Where the 00h entry of each directory (by its first cluster, 0 the
    // fixed root) lies, until the next write.
    std::map<uint32_t, uint32_t>& end_cache();

    // A directory's 16-bit id, the number a search keeps in the find
    // buffer, and the first cluster it stands for. On FAT12/16 the id is
    // the cluster, 0 the fixed root. A FAT32 cluster need not fit 16 bits:
    // there 0 is the root, whatever its cluster, and every other directory
    // gets the next free id when first named; DOS_GENERAL_FAILURE when
    // none is left. A cluster of 0 is the root in either (as ".." names it).
    uint8_t dir_id(uint32_t cluster, uint16_t& id);
    // The first cluster of directory `id`, 0 for FAT12/16's fixed root;
    // 0 too for a FAT32 id never given.
    uint32_t dir_cluster(uint16_t id) const;

private:
    SectorIo io_;
    FatTypes types_;
    bool checked_ = false;
    uint8_t verdict_ = 0;
    bool bpb_refused_ = false;
    Layout layout_;
    FatTable table_;
    std::map<uint32_t, uint32_t> ends_;
    uint32_t ends_generation_ = 0;
    std::vector<uint32_t> dir_clusters_;   // FAT32: by id, from 1
    std::unordered_map<uint32_t, uint16_t> dir_ids_;
};

}   // namespace pc::fat
