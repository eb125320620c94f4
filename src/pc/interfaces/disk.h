// SPDX-License-Identifier: MIT
// Room interfaces: what several rooms implement or use, and nothing else:
// Disk here, BlockDevice (block_device.h) and FileSystem (file_system.h).
// It calls common alone.
//
// A Disk is bytes by offset in the disk's data, whatever file or server
// holds them; every image format serves the BIOS through this one
// interface. The disk room opens them (disk/open_disk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "pc/common/chs.h"

namespace pc {

struct DiskFile {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    std::string path;   // as the setting names the image; absolute for the rest
    std::string role;   // "image", "backing file", "data file", "extent"
};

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

    // Why the last request failed, as the host said it ("Read-only file
    // system", "the server closed the connection"); empty after a success
    // and for a failure that is the disk's own.
    virtual std::string failure() const { return {}; }
    // After a write that failed: true when none of its bytes can have
    // reached the disk, false when some may have.
    virtual bool write_untouched() const { return false; }
    // The host files the disk is made of, the image first; none for a disk
    // that a server exports.
    virtual std::vector<DiskFile> files() const { return {}; }
    // qemu's block options (a json: name) that open this disk by its
    // files' names, for a command a user runs; empty for a disk read
    // without qemu.
    virtual std::string qemu_options() const { return {}; }
};

}   // namespace pc
