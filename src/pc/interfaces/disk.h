// Room interfaces: what several rooms implement or use. Disk here,
// BlockDevice and FileSystem beside it. It calls common alone.
//
// Disks as the BIOS reaches them. A Disk is bytes by offset in
// the disk's data, whatever file or server holds them; every image format
// serves the BIOS through this one interface. The disk room holds the
// formats, open_disk, the geometry rules, ddrescue mapfiles and the RAM
// drive's device; only the BIOS and the board call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pc/common/chs.h"

namespace pc {

class Disk {
public:
    virtual ~Disk() = default;
    virtual uint64_t size() const = 0;   // bytes of disk data
    // The geometry the image format records, such as a VHD footer's.
    virtual std::optional<Chs> format_geometry() const = 0;
    // What holds the disk, as a user names it: "raw", "fixed VHD", qemu's
    // name of the format, "NBD export".
    virtual std::string format_name() const = 0;
    // Byte-exact transfers; a short one is a failure. Results are INT 13h
    // status codes, 0 on success.
    virtual uint8_t read(uint64_t offset, void* buffer, size_t bytes) = 0;
    virtual uint8_t write(uint64_t offset, const void* buffer, size_t bytes) = 0;
    // How many of the `bytes` from `offset` on read as zeros for certain,
    // without being read: a hole of a sparse file, a cluster an image
    // format never allocated, an extent an NBD server reports as zeros.
    // Never more than is so; 0, always right, where the disk cannot tell.
    virtual uint64_t known_zeros(uint64_t /*offset*/, uint64_t /*bytes*/) { return 0; }
    // Makes every write so far durable; an INT 13h status, 0 on success.
    virtual uint8_t flush() = 0;
};

struct DiskOptions {
    // How long an image another process holds is waited for.
    std::chrono::milliseconds lock_wait{5000};
    // The setting that names the disk, for the line that says it is busy.
    std::string setting;
};

// The disk a setting names: an NBD URI, or an image file of a format told
// from its contents. Raw images and fixed VHDs are read directly; every
// other format through qemu-nbd. None and a reason (without the variable
// name) when it cannot be had.
std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error);

}   // namespace pc
