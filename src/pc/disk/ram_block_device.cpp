// SPDX-License-Identifier: MIT
#include "pc/disk/ram_block_device.h"
#include "platform/pc_constants.h"

#include <algorithm>

#include "pc/common/reasons.h"
#include "pc/disk/geometry.h"

namespace pc {

// Serves a disk image as numbered sectors: a read or write is checked against the sector count,
// scaled to bytes and passed to the image, and a nonzero status goes out through failed(), which
// notes the image's reason. The count is taken once, here, in whole sectors, capped at UINT32_MAX.
RamBlockDevice::RamBlockDevice(std::shared_ptr<Disk> image, std::string setting, std::string path)
    : image_(std::move(image)),
      setting_(std::move(setting)),
      path_(std::move(path)),
      sectors_(uint32_t(std::min<uint64_t>(image_->size() / SECTOR_SIZE, UINT32_MAX))) {}

// No BIOS stands between DOS and this image to say why a request failed.
uint8_t RamBlockDevice::failed(const char* verb, uint8_t status) const {
    // Fetched before another request, since an image like QemuNbdImage drops its reason after a
    // success.
    const std::string why = image_->failure();
    if (!why.empty()) reasons().note(setting_ + ": cannot " + verb + " '" + path_ + "': " + why);
    return status;
}

bool RamBlockDevice::inside(uint32_t lba, uint32_t count) const {
    // Subtracting cannot wrap once lba is below sectors_, while lba + count could. Of 100 sectors,
    // lba 98 allows count 2, not 3.
    return lba < sectors_ && count <= sectors_ - lba;
}

uint8_t RamBlockDevice::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    // Widened first, so offsets past 4 GiB survive.
    if (uint8_t status = image_->read(uint64_t(lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE))
        return failed("read", status);
    return 0;
}

uint8_t RamBlockDevice::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    if (uint8_t status = image_->write(uint64_t(lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE))
        return failed("write", status);
    return 0;
}

uint8_t RamBlockDevice::flush() {
    // A failed flush is reported as a failed write.
    if (uint8_t status = image_->flush()) return failed("write", status);
    return 0;
}

}   // namespace pc
