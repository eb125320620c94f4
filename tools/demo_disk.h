// SPDX-License-Identifier: MIT
// What the demo PC's commands share: an image file's sectors as block
// devices, where an image keeps its DOS volume, and the small pieces of
// real-mode code that the demo puts into its boot sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/disk/disk_image.h"
#include "pc/interfaces/block_device.h"
#include "platform/pc_constants.h"

namespace demo {

// Where the BIOS loads a boot sector and starts it, in segment 0.
constexpr uint16_t LOAD_ADDRESS = 0x7C00;

// Sectors `start` .. `start + count - 1` of an image, numbered from 0.
class ImageRegion : public pc::BlockDevice {
public:
    ImageRegion(std::shared_ptr<pc::DiskImage> image, uint32_t start, uint32_t count)
        : image_(std::move(image)), start_(start), count_(count) {}
    uint32_t sector_count() const override { return count_; }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;
    uint8_t flush() override { return image_->flush(); }

private:
    bool inside(uint32_t lba, uint32_t count) const { return lba < count_ && count <= count_ - lba; }
    std::shared_ptr<pc::DiskImage> image_;
    uint32_t start_, count_;
};

// The image, or nullptr with `error` set to a line that names it.
std::shared_ptr<pc::DiskImage> open_image(const std::string& path, std::string& error);

// "what (DOS error N)".
std::string dos_error(const std::string& what, uint8_t code);

// One sector of an image by its number; false with `error` set on failure.
bool read_sector(pc::DiskImage& image, uint32_t lba, uint8_t* sector, std::string& error);
bool write_sector(pc::DiskImage& image, uint32_t lba, const uint8_t* sector, std::string& error);

// The DOS volume an image holds: a floppy's whole image, else the volume
// DOS gives the first hard-disk letter (the first primary DOS partition,
// or the whole disk when it has no partition table).
struct VolumePlace {
    uint32_t start = 0;
    uint32_t sectors = 0;
};
bool find_volume(pc::DiskImage& image, VolumePlace& out, std::string& error);

// Real-mode code that prints `message` through the video BIOS (INT 10h,
// teletype) and halts; `address` is the offset, in segment 0, at which the
// code will run.
std::vector<uint8_t> message_code(uint16_t address, const std::string& message);

}   // namespace demo
