#include "pc/fat/fat_table.h"

#include "platform/pc_constants.h"

namespace pc::fat {

void FatTable::attach(SectorIo& io, const Layout& layout) {
    io_ = &io;
    type_ = layout.type;
    max_cluster_ = layout.max_cluster();
    fat_start_ = layout.fat_start;
    fat_sectors_ = layout.fat_sectors;
    fat_count_ = layout.fat_count;
    forget();
    if (last_taken_ > max_cluster_) last_taken_ = 1;
}

void FatTable::forget() {
    current_.clear();
    current_.resize(fat_sectors_);
    on_disk_.clear();
    before_flush_.clear();
    flushed_ = false;
}

uint8_t FatTable::sector(uint32_t index, Sector*& out) {
    std::unique_ptr<Sector>& held = current_[index];
    if (!held) {
        // Not zeroed first: the read fills it, or it is not kept.
        std::unique_ptr<Sector> read(new Sector);
        if (uint8_t err = io_->read(fat_start_ + index, 1, read->data())) return err;
        held = std::move(read);
    }
    out = held.get();
    return DOS_OK;
}

// A FAT12 entry's two bytes may lie in two sectors.
uint8_t FatTable::entry_bytes(uint32_t cluster, uint8_t*& low, uint8_t*& high) {
    const size_t at = type_ == FatType::fat16 ? size_t(cluster) * 2 : size_t(cluster) * 3 / 2;
    if (at + 1 >= size_t(fat_sectors_) * SECTOR_SIZE) return DOS_GENERAL_FAILURE;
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
    const size_t at = type_ == FatType::fat16 ? size_t(cluster) * 2 : size_t(cluster) * 3 / 2;
    changing(uint32_t(at / SECTOR_SIZE));
    changing(uint32_t((at + 1) / SECTOR_SIZE));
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
uint8_t FatTable::chain(uint32_t first, std::vector<uint16_t>& out) {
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
        out.push_back(uint16_t(cluster));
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
uint8_t FatTable::claim(uint32_t n, std::vector<uint16_t>& out) {
    out.clear();
    if (n == 0) return DOS_OK;
    uint32_t c = last_taken_;
    for (uint32_t looked = 0; out.size() < n && looked < max_cluster_ - 1; ++looked) {
        c = c >= max_cluster_ ? 2 : c + 1;
        uint32_t value = 0;
        if (uint8_t err = get(c, value)) {
            out.clear();
            return err;
        }
        if (value == 0) out.push_back(uint16_t(c));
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

uint8_t FatTable::release(const std::vector<uint16_t>& clusters) {
    for (uint16_t c : clusters)
        if (uint8_t err = set(c, 0)) return err;
    return DOS_OK;
}

template <typename Wanted, typename Data>
uint8_t FatTable::write_sectors(SectorIo& io, Wanted wanted, Data data, uint32_t& copy, uint32_t& index) {
    for (copy = 0; copy < fat_count_; ++copy) {
        for (index = 0; index < fat_sectors_; ++index) {
            if (!wanted(index)) continue;
            if (uint8_t err = io.write(fat_start_ + copy * fat_sectors_ + index, 1, data(index).data()))
                return err;
        }
    }
    return DOS_OK;
}

uint8_t FatTable::flush(SectorIo& io) {
    if (rewrite_all_) {
        // Every sector of every copy is written, so each must be read first.
        for (uint32_t index = 0; index < fat_sectors_; ++index) {
            Sector* unused = nullptr;
            if (uint8_t err = sector(index, unused)) return err;
        }
    }
    auto wanted = [this](uint32_t index) { return rewrite_all_ || changed(index); };
    uint32_t failed_copy = 0, failed_sector = 0;
    const uint8_t err = write_sectors(
        io, wanted, [this](uint32_t index) -> const Sector& { return *current_[index]; }, failed_copy,
        failed_sector);
    if (!err) {
        before_flush_.swap(on_disk_);
        on_disk_.clear();
        flushed_ = true;
        rewrite_all_ = false;
        return DOS_OK;
    }
    // Every sector this flush reached, the failed one too, gets its old
    // contents back: one copy must never hold a chain the other lacks.
    bool put_back = true;
    for (uint32_t copy = 0; copy <= failed_copy && copy < fat_count_; ++copy) {
        const uint32_t last = copy == failed_copy ? failed_sector : fat_sectors_ - 1;
        for (uint32_t index = 0; index <= last; ++index) {
            if (!wanted(index)) continue;
            put_back =
                io.write(fat_start_ + copy * fat_sectors_ + index, 1, on_disk(index).data()) == DOS_OK &&
                put_back;
        }
    }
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
    if (uint8_t err = write_sectors(
            io, wanted, [this](uint32_t i) -> const Sector& { return *before_flush_[i]; }, copy, index)) {
        forget();
        rewrite_all_ = true;
        return err;
    }
    for (size_t i = 0; i < before_flush_.size(); ++i)
        if (before_flush_[i]) *current_[i] = *before_flush_[i];
    before_flush_.clear();
    return DOS_OK;
}

}   // namespace pc::fat
