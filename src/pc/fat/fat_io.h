// SPDX-License-Identifier: MIT
// Sector transfers of one FAT volume with their results as DOS errors, and
// a one-sector cache for the directory walks that read a sector many times.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "pc/fat/fat_boot_sector.h"
#include "pc/interfaces/block_device.h"
#include "platform/pc_constants.h"

namespace pc::fat {

// A failed read is a read fault; a failed write is "write protected" when
// the disk says so, else a general failure.
uint8_t disk_read_error(uint8_t bios_status);
uint8_t disk_write_error(uint8_t bios_status);

class SectorIo {
public:
    explicit SectorIo(std::unique_ptr<BlockDevice> device) : device_(std::move(device)) {}
    uint32_t device_sectors() const { return device_->sector_count(); }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer);
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer);
    // Every write so far durable: the device's flush.
    uint8_t flush();
    // The sector through the cache; `out` points into the cache until the
    // next transfer.
    uint8_t read_cached(uint32_t lba, const uint8_t*& out);
    // Counts writes, so that caches built on the contents can tell they are old.
    uint32_t generation() const { return generation_; }

private:
    std::unique_ptr<BlockDevice> device_;
    std::array<uint8_t, SECTOR_SIZE> cache_{};
    uint32_t cached_lba_ = 0;
    bool cache_valid_ = false;
    uint32_t generation_ = 0;
};

}   // namespace pc::fat
