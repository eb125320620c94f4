// SPDX-License-Identifier: MIT
#include "pc/disk/ram_block_device.h"
#include "platform/pc_constants.h"

#include <algorithm>

#include "pc/disk/geometry.h"

namespace pc {

namespace {}

RamBlockDevice::RamBlockDevice(std::shared_ptr<Disk> image)
    : image_(std::move(image)),
      sectors_(uint32_t(std::min<uint64_t>(image_->size() / SECTOR_SIZE, UINT32_MAX))) {}

bool RamBlockDevice::inside(uint32_t lba, uint32_t count) const {
    return lba < sectors_ && count <= sectors_ - lba;
}

uint8_t RamBlockDevice::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    return image_->read(uint64_t(lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE);
}

uint8_t RamBlockDevice::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    return image_->write(uint64_t(lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE);
}

}   // namespace pc
