// SPDX-License-Identifier: MIT
// A block device in memory for the fuzzers: the input's bytes from sector 0
// on, zeros after them, writes kept aside so that the input is never
// changed, and one chosen read and one chosen write request that fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "pc/interfaces/block_device.h"
#include "platform/pc_constants.h"

namespace fuzz {

class MemoryDisk : public pc::BlockDevice {
public:
    // `fail_read` and `fail_write` count requests from 1; 0 fails none.
    MemoryDisk(const uint8_t* data, size_t size, uint32_t sectors, unsigned fail_read, unsigned fail_write)
        : data_(data), size_(size), sectors_(sectors), fail_read_(fail_read), fail_write_(fail_write) {}

    uint32_t sector_count() const override { return sectors_; }

    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override {
        if (++reads_ == fail_read_) return BIOS_BAD_SECTOR;
        if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
        for (uint32_t i = 0; i < count; ++i) sector(lba + i, buffer + size_t(i) * SECTOR_SIZE);
        return 0;
    }

    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override {
        if (++writes_ == fail_write_) return BIOS_WRITE_FAULT;
        if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
        for (uint32_t i = 0; i < count; ++i)
            memcpy(written_[lba + i].data(), buffer + size_t(i) * SECTOR_SIZE, SECTOR_SIZE);
        return 0;
    }

    uint8_t flush() override { return 0; }

private:
    bool inside(uint32_t lba, uint32_t count) const { return lba < sectors_ && count <= sectors_ - lba; }

    void sector(uint32_t lba, uint8_t* out) const {
        if (auto w = written_.find(lba); w != written_.end()) {
            memcpy(out, w->second.data(), SECTOR_SIZE);
            return;
        }
        memset(out, 0, SECTOR_SIZE);
        const size_t at = size_t(lba) * SECTOR_SIZE;
        if (at < size_) memcpy(out, data_ + at, size_ - at < SECTOR_SIZE ? size_ - at : SECTOR_SIZE);
    }

    const uint8_t* data_;
    size_t size_;
    uint32_t sectors_;
    unsigned fail_read_, fail_write_;
    unsigned reads_ = 0, writes_ = 0;
    std::unordered_map<uint32_t, std::array<uint8_t, SECTOR_SIZE>> written_;
};

}   // namespace fuzz
