// SPDX-License-Identifier: MIT
#include "pc/fat/fat_io.h"

#include "platform/pc_constants.h"

namespace pc::fat {

uint8_t disk_read_error(uint8_t bios_status) { return bios_status ? DOS_READ_FAULT : DOS_OK; }

uint8_t disk_write_error(uint8_t bios_status) {
    if (bios_status == 0) return DOS_OK;
    return bios_status == BIOS_WRITE_PROTECTED ? DOS_WRITE_PROTECTED : DOS_GENERAL_FAILURE;
}

uint8_t SectorIo::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    return disk_read_error(device_->read(lba, count, buffer));
}

uint8_t SectorIo::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    ++generation_;
    // Whether or not the write got through, the cached copy may be stale.
    if (cache_valid_ && cached_lba_ >= lba && cached_lba_ - lba < count) cache_valid_ = false;
    return disk_write_error(device_->write(lba, count, buffer));
}

uint8_t SectorIo::flush() { return disk_write_error(device_->flush()); }

uint8_t SectorIo::read_cached(uint32_t lba, const uint8_t*& out) {
    if (!cache_valid_ || cached_lba_ != lba) {
        cache_valid_ = false;
        if (uint8_t err = read(lba, 1, cache_.data())) return err;
        cached_lba_ = lba;
        cache_valid_ = true;
    }
    out = cache_.data();
    return DOS_OK;
}

}   // namespace pc::fat
