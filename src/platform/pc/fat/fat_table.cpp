#include "platform/pc/fat/fat_table.h"

#include <cstring>

#include "platform/dos.h"
#include "platform/pc/fat/fat_bytes.h"

namespace pc::fat {

uint8_t FatTable::load(SectorIo& io, const Layout& layout) {
    loaded_ = false;
    type_ = layout.type;
    max_cluster_ = layout.max_cluster();
    fat_start_ = layout.fat_start;
    fat_sectors_ = layout.fat_sectors;
    fat_count_ = layout.fat_count;
    current_.assign(size_t(fat_sectors_) * SECTOR_SIZE, 0);
    if (uint8_t err = io.read(fat_start_, fat_sectors_, current_.data())) return err;
    on_disk_ = current_;
    before_flush_.clear();
    if (last_taken_ > max_cluster_) last_taken_ = 1;
    loaded_ = true;
    return DOS_OK;
}

uint32_t FatTable::get(uint32_t cluster) const {
    if (type_ == FatType::fat16) return get16(current_.data(), size_t(cluster) * 2);
    const uint32_t pair = get16(current_.data(), size_t(cluster) * 3 / 2);
    return cluster & 1 ? pair >> 4 : pair & 0xFFF;
}

void FatTable::set(uint32_t cluster, uint32_t value) {
    if (type_ == FatType::fat16) {
        put16(current_.data(), size_t(cluster) * 2, uint16_t(value));
        return;
    }
    const size_t at = size_t(cluster) * 3 / 2;
    uint32_t pair = get16(current_.data(), at);
    pair = cluster & 1 ? (pair & 0x000F) | (value & 0xFFF) << 4 : (pair & 0xF000) | (value & 0xFFF);
    put16(current_.data(), at, uint16_t(pair));
}

uint8_t FatTable::chain(uint32_t first, std::vector<uint16_t>& out) const {
    out.clear();
    std::vector<bool> seen(max_cluster_ + 1);
    for (uint32_t cluster = first;;) {
        if (!in_range(cluster) || seen[cluster]) return DOS_GENERAL_FAILURE;
        seen[cluster] = true;
        out.push_back(uint16_t(cluster));
        cluster = get(cluster);
        if (is_end(cluster)) return DOS_OK;
    }
}

uint32_t FatTable::free_count() const {
    uint32_t n = 0;
    for (uint32_t c = 2; c <= max_cluster_; ++c) n += get(c) == 0;
    return n;
}

bool FatTable::allocate(uint32_t n, std::vector<uint16_t>& out) {
    out.clear();
    if (n == 0) return true;
    if (free_count() < n) return false;
    uint32_t c = last_taken_;
    while (out.size() < n) {
        c = c >= max_cluster_ ? 2 : c + 1;
        if (get(c) == 0) {
            if (!out.empty()) set(out.back(), c);
            set(c, end_mark());
            out.push_back(uint16_t(c));
        }
    }
    last_taken_ = c;
    return true;
}

void FatTable::release(const std::vector<uint16_t>& clusters) {
    for (uint16_t c : clusters) set(c, 0);
}

// Writes, copy by copy, the sectors in which `to` differs from `from` (all
// of them while rewrite_all_); on a failure `copy` and `sector` say where.
uint8_t FatTable::write_sectors(SectorIo& io, const std::vector<uint8_t>& from,
                                const std::vector<uint8_t>& to, uint32_t& copy, uint32_t& sector) {
    for (copy = 0; copy < fat_count_; ++copy) {
        for (sector = 0; sector < fat_sectors_; ++sector) {
            const size_t at = size_t(sector) * SECTOR_SIZE;
            if (!rewrite_all_ && memcmp(&from[at], &to[at], SECTOR_SIZE) == 0) continue;
            if (uint8_t err = io.write(fat_start_ + copy * fat_sectors_ + sector, 1, &to[at])) return err;
        }
    }
    return DOS_OK;
}

uint8_t FatTable::flush(SectorIo& io) {
    uint32_t failed_copy = 0, failed_sector = 0;
    const uint8_t err = write_sectors(io, on_disk_, current_, failed_copy, failed_sector);
    if (!err) {
        before_flush_.swap(on_disk_);
        on_disk_ = current_;
        rewrite_all_ = false;
        return DOS_OK;
    }
    // Every sector this flush reached, the failed one too, gets its old
    // contents back: one copy must never hold a chain the other lacks.
    bool put_back = true;
    for (uint32_t copy = 0; copy <= failed_copy && copy < fat_count_; ++copy) {
        const uint32_t last = copy == failed_copy ? failed_sector : fat_sectors_ - 1;
        for (uint32_t sector = 0; sector <= last; ++sector) {
            const size_t at = size_t(sector) * SECTOR_SIZE;
            if (!rewrite_all_ && memcmp(&current_[at], &on_disk_[at], SECTOR_SIZE) == 0) continue;
            put_back =
                io.write(fat_start_ + copy * fat_sectors_ + sector, 1, &on_disk_[at]) == DOS_OK && put_back;
        }
    }
    if (!put_back) {
        loaded_ = false;
        rewrite_all_ = true;
    }
    return err;
}

uint8_t FatTable::undo_flush(SectorIo& io) {
    if (before_flush_.size() != on_disk_.size()) return DOS_GENERAL_FAILURE;   // no flush to undo
    uint32_t copy = 0, sector = 0;
    current_ = before_flush_;
    if (uint8_t err = write_sectors(io, on_disk_, before_flush_, copy, sector)) {
        loaded_ = false;
        rewrite_all_ = true;
        return err;
    }
    on_disk_ = before_flush_;
    return DOS_OK;
}

}   // namespace pc::fat
