// SPDX-License-Identifier: MIT
// A RAM drive: a FAT volume image served without the BIOS, as a RAM disk
// driver serves its memory. Nothing of it passes through INT 13h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pc/interfaces/block_device.h"
#include "pc/interfaces/disk.h"

namespace pc {

class RamBlockDevice : public BlockDevice {
public:
    // `setting` and `path` name the image in the reasons of its failures.
    explicit RamBlockDevice(std::shared_ptr<Disk> image, std::string setting = {}, std::string path = {});
    uint32_t sector_count() const override { return sectors_; }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;
    uint8_t flush() override;

private:
    bool inside(uint32_t lba, uint32_t count) const;
    uint8_t failed(const char* verb, uint8_t status) const;

    std::shared_ptr<Disk> image_;
    std::string setting_, path_;
    uint32_t sectors_;
};

}   // namespace pc
