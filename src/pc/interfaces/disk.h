// SPDX-License-Identifier: MIT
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
#include <vector>

#include <sys/types.h>

#include "pc/common/chs.h"
#include "pc/common/own_files.h"
#include "pc/common/unique_fd.h"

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

struct DiskOptions {
    // How long an image another process holds is waited for.
    std::chrono::milliseconds lock_wait{5000};
    // The setting that names the disk, for the files it claims and the
    // setting that names its format.
    std::string setting;
    // Named by a setting (qemu's name): the contents are not asked.
    std::optional<std::string> format;
    // Directories besides the image's own whose files it may name.
    std::vector<std::string> reference_dirs;
    // The machine's files: each of the disk's is claimed there for the
    // setting, and a file another role holds is refused.
    std::shared_ptr<OwnFiles> own_files;
    // The image file opened already, by the check of the setting that
    // names it, which claimed it: taken from here, not opened again.
    std::shared_ptr<UniqueFd> opened;
};

// The disk a setting names: an NBD URI, or an image file of a format told
// from its contents or named by the setting. Raw images and fixed VHDs are
// read directly; every other format through qemu-nbd, with every file it
// reaches opened here first (image_chain.h). A file whose first sector
// reads as a format it is no file of is refused, with the setting that
// reads it as raw. None and a reason (without the variable name) when the
// disk cannot be had.
std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error);

}   // namespace pc
