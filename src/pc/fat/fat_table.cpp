// SPDX-License-Identifier: MIT
#include "pc/fat/fat_table.h"

#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc::fat {

namespace {

constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT32_PER_SECTOR = SECTOR_SIZE / 4;

}   // namespace

void FatTable::attach(SectorIo& io, const Layout& layout) {
    io_ = &io;
    type_ = layout.type;
    max_cluster_ = layout.max_cluster();
    fat_start_ = layout.fat_start;
    fat_sectors_ = layout.fat_sectors;
    fat_count_ = layout.fat_count;
    mirrored_ = layout.mirrored;
    active_copy_ = layout.active_fat;
    forget();
    if (last_taken_ > max_cluster_) last_taken_ = 1;
}

void FatTable::forget() {
    current_.clear();
    current_.resize(fat_sectors_);
    on_disk_.clear();
    before_flush_.clear();
    fs_info_before_flush_.reset();
    flushed_ = false;
}

uint8_t FatTable::sector(uint32_t index, Sector*& out) {
    std::unique_ptr<Sector>& held = current_[index];
    if (!held) {
        // Not zeroed first: the read fills it, or it is not kept.
        std::unique_ptr<Sector> read(new Sector);
        if (uint8_t err = io_->read(fat_start_ + active_copy_ * fat_sectors_ + index, 1, read->data()))
            return err;
        held = std::move(read);
    }
    out = held.get();
    return DOS_OK;
}

size_t FatTable::entry_offset(uint32_t cluster) const {
    switch (type_) {
        case FatType::fat12: return size_t(cluster) * 3 / 2;
        case FatType::fat16: return size_t(cluster) * 2;
        case FatType::fat32: break;
    }
    return size_t(cluster) * 4;
}

// A FAT12 entry's two bytes may lie in two sectors; a FAT16 or FAT32
// entry's bytes lie in one. `low` and `high` are an entry's first two
// bytes; a FAT32 entry's other two follow `high`.
uint8_t FatTable::entry_bytes(uint32_t cluster, uint8_t*& low, uint8_t*& high) {
    const size_t at = entry_offset(cluster);
    const size_t last = type_ == FatType::fat32 ? at + 3 : at + 1;
    if (last >= size_t(fat_sectors_) * SECTOR_SIZE) return DOS_GENERAL_FAILURE;
    Sector *first = nullptr, *second = nullptr;
    if (uint8_t err = sector(uint32_t(at / SECTOR_SIZE), first)) return err;
    second = first;
    if ((at + 1) % SECTOR_SIZE == 0)
        if (uint8_t err = sector(uint32_t((at + 1) / SECTOR_SIZE), second)) return err;
    low = &(*first)[at % SECTOR_SIZE];
    high = &(*second)[(at + 1) % SECTOR_SIZE];
    return DOS_OK;
}

uint8_t FatTable::get(uint32_t cluster, uint32_t& value) {
    uint8_t *low = nullptr, *high = nullptr;
    if (uint8_t err = entry_bytes(cluster, low, high)) return err;
    if (type_ == FatType::fat32) {
        value = get32(low + 0) & FAT32_MASK;
        return DOS_OK;
    }
    const uint32_t pair = uint32_t(*low | *high << 8);
    value = type_ == FatType::fat16 ? pair : cluster & 1 ? pair >> 4 : pair & 0xFFF;
    return DOS_OK;
}

// The sector as the disk holds it is kept at its first change.
void FatTable::changing(uint32_t index) {
    if (on_disk_.empty()) on_disk_.resize(fat_sectors_);
    if (!on_disk_[index]) on_disk_[index] = std::make_unique<Sector>(*current_[index]);
}

uint8_t FatTable::set(uint32_t cluster, uint32_t value) {
    uint8_t *low = nullptr, *high = nullptr;
    if (uint8_t err = entry_bytes(cluster, low, high)) return err;
    const size_t at = entry_offset(cluster);
    changing(uint32_t(at / SECTOR_SIZE));
    changing(uint32_t((at + 1) / SECTOR_SIZE));
    if (type_ == FatType::fat32) {
        put32(low + 0, (get32(low + 0) & ~FAT32_MASK) | (value & FAT32_MASK));
        return DOS_OK;
    }
    uint32_t pair = uint32_t(*low | *high << 8);
    if (type_ == FatType::fat16)
        pair = value;
    else
        pair = cluster & 1 ? (pair & 0x000F) | (value & 0xFFF) << 4 : (pair & 0xF000) | (value & 0xFFF);
    *low = uint8_t(pair);
    *high = uint8_t(pair >> 8);
    return DOS_OK;
}

bool FatTable::changed(uint32_t index) const {
    return !on_disk_.empty() && on_disk_[index] && *on_disk_[index] != *current_[index];
}

const FatTable::Sector& FatTable::on_disk(uint32_t index) const {
    return !on_disk_.empty() && on_disk_[index] ? *on_disk_[index] : *current_[index];
}

// A chain that comes to an end holds no cluster twice: one that met a
// cluster again would go round for ever. Only a chain longer than the
// volume has clusters needs to be told where it closed on itself.
uint8_t FatTable::chain(uint32_t first, std::vector<uint32_t>& out) {
    out.clear();
    for (uint32_t cluster = first;;) {
        if (!in_range(cluster)) return DOS_GENERAL_FAILURE;
        if (out.size() == max_cluster_ - 1) {
            std::vector<bool> seen(max_cluster_ + 1);
            size_t kept = 0;
            while (!seen[out[kept]]) seen[out[kept++]] = true;
            out.resize(kept);
            return DOS_GENERAL_FAILURE;
        }
        out.push_back(cluster);
        if (uint8_t err = get(cluster, cluster)) return err;
        if (is_end(cluster)) return DOS_OK;
    }
}

uint8_t FatTable::free_count(uint32_t& out, uint32_t enough) {
    out = 0;
    for (uint32_t c = 2; c <= max_cluster_ && out < enough; ++c) {
        uint32_t value = 0;
        if (uint8_t err = get(c, value)) return err;
        out += value == 0;
    }
    return DOS_OK;
}

// The clusters are found first and linked after, so that nothing is taken
// when there are too few.
uint8_t FatTable::claim(uint32_t n, std::vector<uint32_t>& out) {
    out.clear();
    if (n == 0) return DOS_OK;
    load_fs_info();
    uint32_t c = last_taken_;
    for (uint32_t looked = 0; out.size() < n && looked < max_cluster_ - 1; ++looked) {
        c = c >= max_cluster_ ? 2 : c + 1;
        uint32_t value = 0;
        if (uint8_t err = get(c, value)) {
            out.clear();
            return err;
        }
        if (value == 0) out.push_back(c);
    }
    if (out.size() < n) {
        out.clear();
        return DOS_ACCESS_DENIED;
    }
    for (size_t i = 0; i < out.size(); ++i)
        if (uint8_t err = set(out[i], i + 1 < out.size() ? out[i + 1] : end_mark())) return err;
    last_taken_ = c;
    return DOS_OK;
}

uint8_t FatTable::release(const std::vector<uint32_t>& clusters) {
    load_fs_info();
    for (uint32_t c : clusters)
        if (uint8_t err = set(c, 0)) return err;
    return DOS_OK;
}

template <typename Wanted, typename Data>
uint8_t FatTable::write_sectors(SectorIo& io, Wanted wanted, Data data, uint32_t& copy, uint32_t& index) {
    for (copy = 0; copy < fat_count_; ++copy) {
        if (!copy_in_use(copy)) continue;
        for (index = 0; index < fat_sectors_; ++index) {
            if (!wanted(index)) continue;
            if (uint8_t err = io.write(fat_start_ + copy * fat_sectors_ + index, 1, data(index).data()))
                return err;
        }
    }
    return DOS_OK;
}

void FatTable::load_fs_info() {
    if (fs_info_loaded_ || fs_info_sector_ == 0 || !io_) return;
    fs_info_loaded_ = true;
    auto info = std::make_unique<Sector>();
    if (io_->read(fs_info_sector_, 1, info->data())) return;
    if (get32(info->data() + FSI_LeadSig) != FSI_LEAD_SIG ||
        get32(info->data() + FSI_StrucSig) != FSI_STRUC_SIG ||
        get32(info->data() + FSI_TrailSig) != FSI_TRAIL_SIG)
        return;
    // The hint names the cluster taken last: the next fit starts after it.
    const uint32_t next = get32(info->data() + FSI_Nxt_Free);
    if (in_range(next)) last_taken_ = next;
    fs_info_ = std::move(info);
}

uint32_t FatTable::free_entries(const Sector& sector, uint32_t index) const {
    uint32_t free = 0;
    for (uint32_t i = 0; i < FAT32_PER_SECTOR; ++i) {
        const uint32_t cluster = index * FAT32_PER_SECTOR + i;
        free += in_range(cluster) && (get32(sector.data() + i * 4) & FAT32_MASK) == 0;
    }
    return free;
}

// The free count moves by what the changed sectors free and take. A count
// that was not right before cannot be made right so, short of reading the
// whole table: one that would leave the possible range says it is unknown.
// Every sector is held when the whole table is to be written: the count is
// then taken afresh.
bool FatTable::next_fs_info(Sector& out) const {
    if (!fs_info_) return false;
    out = *fs_info_;
    const uint32_t stored = get32(out.data() + FSI_Free_Count);
    if (stored <= max_cluster_ - 1) {
        int64_t count = rewrite_all_ ? 0 : stored;
        for (uint32_t index = 0; index < fat_sectors_; ++index) {
            if (rewrite_all_)
                count += free_entries(*current_[index], index);
            else if (changed(index))
                count +=
                    int64_t(free_entries(*current_[index], index)) - free_entries(*on_disk_[index], index);
        }
        put32(out.data() + FSI_Free_Count,
              count >= 0 && count <= int64_t(max_cluster_) - 1 ? uint32_t(count) : FSI_UNKNOWN);
    }
    if (in_range(last_taken_)) put32(out.data() + FSI_Nxt_Free, last_taken_);
    return fs_info_unsure_ || out != *fs_info_;
}

uint8_t FatTable::write_fs_info(SectorIo& io, const Sector& contents) {
    const uint8_t err = io.write(fs_info_sector_, 1, contents.data());
    fs_info_unsure_ = err != DOS_OK;
    return err;
}

uint8_t FatTable::flush(SectorIo& io) {
    load_fs_info();
    if (rewrite_all_) {
        // Every sector of every copy is written, so each must be read first.
        for (uint32_t index = 0; index < fat_sectors_; ++index) {
            Sector* unused = nullptr;
            if (uint8_t err = sector(index, unused)) return err;
        }
    }
    Sector info{};
    const bool new_info = next_fs_info(info);
    auto wanted = [this](uint32_t index) { return rewrite_all_ || changed(index); };
    uint32_t failed_copy = 0, failed_sector = 0;
    uint8_t err = write_sectors(
        io, wanted, [this](uint32_t index) -> const Sector& { return *current_[index]; }, failed_copy,
        failed_sector);
    // FSInfo is written last, so that it never counts a chain the table
    // lacks; a failure there puts the whole table back.
    if (!err && new_info && (err = write_fs_info(io, info)) != DOS_OK) {
        failed_copy = fat_count_ - 1;
        failed_sector = fat_sectors_ - 1;
    }
    if (!err) {
        before_flush_.swap(on_disk_);
        on_disk_.clear();
        fs_info_before_flush_.reset();
        if (new_info) {
            fs_info_before_flush_ = std::make_unique<Sector>(*fs_info_);
            *fs_info_ = info;
        }
        flushed_ = true;
        rewrite_all_ = false;
        return DOS_OK;
    }
    // Every sector this flush reached, the failed one too, gets its old
    // contents back: one copy must never hold a chain the other lacks.
    bool put_back = true;
    for (uint32_t copy = 0; copy <= failed_copy && copy < fat_count_; ++copy) {
        if (!copy_in_use(copy)) continue;
        const uint32_t last = copy == failed_copy ? failed_sector : fat_sectors_ - 1;
        for (uint32_t index = 0; index <= last; ++index) {
            if (!wanted(index)) continue;
            put_back =
                io.write(fat_start_ + copy * fat_sectors_ + index, 1, on_disk(index).data()) == DOS_OK &&
                put_back;
        }
    }
    if (fs_info_unsure_) (void)write_fs_info(io, *fs_info_);
    if (!put_back) {
        forget();
        rewrite_all_ = true;
    }
    return err;
}

void FatTable::discard() {
    for (size_t index = 0; index < on_disk_.size(); ++index)
        if (on_disk_[index]) *current_[index] = *on_disk_[index];
    on_disk_.clear();
}

uint8_t FatTable::undo_flush(SectorIo& io) {
    if (!flushed_) return DOS_GENERAL_FAILURE;   // no flush to undo
    discard();
    auto wanted = [this](uint32_t index) {
        return !before_flush_.empty() && before_flush_[index] && *before_flush_[index] != *current_[index];
    };
    uint32_t copy = 0, index = 0;
    uint8_t err = write_sectors(
        io, wanted, [this](uint32_t i) -> const Sector& { return *before_flush_[i]; }, copy, index);
    if (!err && fs_info_before_flush_) err = write_fs_info(io, *fs_info_before_flush_);
    if (err) {
        forget();
        rewrite_all_ = true;
        return err;
    }
    for (size_t i = 0; i < before_flush_.size(); ++i)
        if (before_flush_[i]) *current_[i] = *before_flush_[i];
    before_flush_.clear();
    if (fs_info_before_flush_) *fs_info_ = *fs_info_before_flush_;
    fs_info_before_flush_.reset();
    return DOS_OK;
}

}   // namespace pc::fat
