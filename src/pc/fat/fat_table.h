// SPDX-License-Identifier: MIT
// The file allocation table of a volume. Its sectors are read from the
// first copy when an entry in them is first needed, so a run that follows
// a few chains reads a few sectors of it. Changes stay in memory until
// flush() writes the changed sectors to every copy, so the copies stay
// equal and a commit can put its chain on disk at the moment it chooses.
// A FAT32 volume whose copies are not mirrored reads and writes only the
// one its BPB makes active; its FSInfo sector follows each flush.
// Any access may read a sector: a read that fails is that access's DOS
// error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_io.h"

namespace pc::fat {

class FatTable {
public:
    bool attached() const { return io_ != nullptr; }
    // Ties the table to the volume's sectors; nothing is read yet.
    void attach(SectorIo& io, const Layout& layout);
    // FAT32: the FSInfo sector whose free count and next-free hint each
    // flush keeps right. It is read when the table first takes or frees a
    // cluster or is flushed; one that cannot be read, or lacks its
    // signatures, is left alone. A free count that says it is unknown
    // stays so.
    void attach_fs_info(uint32_t sector) { fs_info_sector_ = sector; }

    // FAT32 entries are 28 bits: the top 4 of the stored 32 are kept as
    // they are and read as if zero.
    uint8_t get(uint32_t cluster, uint32_t& value);
    uint8_t set(uint32_t cluster, uint32_t value);
    uint32_t end_mark() const {
        return type_ == FatType::fat12 ? 0xFFF : type_ == FatType::fat16 ? 0xFFFF : 0x0FFFFFFF;
    }
    bool is_end(uint32_t value) const {
        return value >= (type_ == FatType::fat12 ? 0xFF8u : type_ == FatType::fat16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
    bool in_range(uint32_t cluster) const { return cluster >= 2 && cluster <= max_cluster_; }

    // The clusters of the chain from `first`, in order. A chain that runs
    // into a free, bad or nonexistent cluster or into itself is an error
    // (DOS_GENERAL_FAILURE), as is a sector of it that cannot be read;
    // `out` then holds the part before the fault.
    uint8_t chain(uint32_t first, std::vector<uint32_t>& out);

    // Free clusters, counted until `enough` of them are found.
    uint8_t free_count(uint32_t& out, uint32_t enough = UINT32_MAX);
    // Takes `n` free clusters, next fit from the last one taken, and links
    // them into one chain; DOS_ACCESS_DENIED, nothing taken, when there
    // are fewer.
    uint8_t claim(uint32_t n, std::vector<uint32_t>& out);
    // Marks the clusters free.
    uint8_t release(const std::vector<uint32_t>& clusters);

    // Writes the changed sectors to each copy in turn. A write that fails
    // puts back what this flush wrote, so that the copies stay equal and
    // as they were; the changes stay in memory until discarded. When even
    // that fails, the copies may differ: the table is read again from the
    // first when next needed, and the next flush writes every sector.
    uint8_t flush(SectorIo& io);
    // Forgets the changes not yet flushed.
    void discard();
    // Writes the table back as it was before the last flush, as far as
    // the disk lets it: a commit that cannot finish takes its chain back.
    uint8_t undo_flush(SectorIo& io);

private:
    using Sector = std::array<uint8_t, SECTOR_SIZE>;
    // One pointer a sector; null where there is nothing to hold.
    using Sectors = std::vector<std::unique_ptr<Sector>>;

    uint8_t sector(uint32_t index, Sector*& out);
    uint8_t entry_bytes(uint32_t cluster, uint8_t*& low, uint8_t*& high);
    size_t entry_offset(uint32_t cluster) const;
    bool copy_in_use(uint32_t copy) const { return mirrored_ || copy == active_copy_; }
    // FAT32: the FSInfo sector's contents, once read; the contents the
    // flush about to be made leaves it with; and its write.
    void load_fs_info();
    bool next_fs_info(Sector& out) const;
    uint32_t free_entries(const Sector& sector, uint32_t index) const;
    void changing(uint32_t index);
    bool changed(uint32_t index) const;
    // What the disk holds of a sector that has been read.
    const Sector& on_disk(uint32_t index) const;
    void forget();
    // Writes, copy by copy, the sectors `wanted` takes with the contents
    // `data` gives; on a failure `copy` and `sector` say where.
    template <typename Wanted, typename Data>
    uint8_t write_sectors(SectorIo& io, Wanted wanted, Data data, uint32_t& copy, uint32_t& sector);
    uint8_t write_fs_info(SectorIo& io, const Sector& contents);

    SectorIo* io_ = nullptr;
    FatType type_ = FatType::fat12;
    uint32_t max_cluster_ = 0;
    uint32_t fat_start_ = 0, fat_sectors_ = 0, fat_count_ = 0;
    bool mirrored_ = true;
    uint32_t active_copy_ = 0;
    bool rewrite_all_ = false;
    uint32_t last_taken_ = 1;
    // The first copy's sectors as read and changed since; null: not read.
    Sectors current_;
    // For each sector changed since it was read or flushed, what the disk
    // holds; empty until the first change.
    Sectors on_disk_;
    // For each sector the last flush wrote, what it held before.
    Sectors before_flush_;
    bool flushed_ = false;

    uint32_t fs_info_sector_ = 0;
    bool fs_info_loaded_ = false;
    // What the disk holds of it; null: none to keep.
    std::unique_ptr<Sector> fs_info_;
    // What it held before the last flush wrote it; null: not written.
    std::unique_ptr<Sector> fs_info_before_flush_;
    // A write of it failed: what the disk holds is not known.
    bool fs_info_unsure_ = false;
};

}   // namespace pc::fat
