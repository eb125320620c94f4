// The file allocation table of a volume, held whole in memory (at most
// 128 KiB for FAT16). Changes stay in memory until flush() writes the
// changed sectors to every copy, so the copies stay equal and a commit can
// put its chain on disk at the moment it chooses.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pc/fat/fat_boot_sector.h"
#include "platform/pc/fat/fat_io.h"

namespace pc::fat {

class FatTable {
public:
    bool loaded() const { return loaded_; }
    // Reads the first copy.
    uint8_t load(SectorIo& io, const Layout& layout);

    uint32_t get(uint32_t cluster) const;
    void set(uint32_t cluster, uint32_t value);
    uint32_t end_mark() const { return type_ == FatType::fat12 ? 0xFFF : 0xFFFF; }
    bool is_end(uint32_t value) const { return value >= (type_ == FatType::fat12 ? 0xFF8u : 0xFFF8u); }
    bool in_range(uint32_t cluster) const { return cluster >= 2 && cluster <= max_cluster_; }

    // The clusters of the chain from `first`, in order. A chain that runs
    // into a free, bad or nonexistent cluster or into itself is an error
    // (DOS_GENERAL_FAILURE); `out` then holds the part before the fault.
    uint8_t chain(uint32_t first, std::vector<uint16_t>& out) const;

    uint32_t free_count() const;
    // Takes `n` free clusters, next fit from the last one taken, and links
    // them into one chain; false (nothing taken) when there are fewer.
    bool allocate(uint32_t n, std::vector<uint16_t>& out);
    // Marks the clusters free.
    void release(const std::vector<uint16_t>& clusters);

    // Writes the changed sectors to each copy in turn. A write that fails
    // puts back what this flush wrote, so that the copies stay equal and
    // as they were; the changes stay in memory until discarded. When even
    // that fails, the copies may differ: the table is read again from the
    // first when next needed, and the next flush writes every sector.
    uint8_t flush(SectorIo& io);
    // Forgets the changes not yet flushed.
    void discard() { current_ = on_disk_; }
    // Writes the table back as it was before the last flush, as far as
    // the disk lets it: a commit that cannot finish takes its chain back.
    uint8_t undo_flush(SectorIo& io);

private:
    bool loaded_ = false;
    FatType type_ = FatType::fat12;
    uint32_t max_cluster_ = 0;
    uint32_t fat_start_ = 0, fat_sectors_ = 0, fat_count_ = 0;
    bool rewrite_all_ = false;
    uint32_t last_taken_ = 1;
    std::vector<uint8_t> current_, on_disk_, before_flush_;
    uint8_t write_sectors(SectorIo& io, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                          uint32_t& copy, uint32_t& sector);
};

}   // namespace pc::fat
