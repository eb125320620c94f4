// SPDX-License-Identifier: MIT
// What an image file holds, told from its contents alone: its name says
// nothing. Format names are qemu's -f names, so that qemu-nbd is told the
// format and never guesses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pc/common/chs.h"
#include "pc/common/unique_fd.h"

namespace pc {

struct ImageFormat {
    std::string name;              // raw, vpc, vhdx, qcow, qcow2, vmdk, vdi, qed, bochs, parallels
    std::string what;              // for messages: "a qcow2 image", "a dynamic VHD"
    bool direct = false;           // raw and fixed VHD: read by DiskImage, without qemu
    std::optional<Chs> geometry;   // the format's own CHS, where it records one
    bool read_only = false;        // qemu serves this format for reading only
};

// Reads `bytes` at `offset` of the image, all or nothing.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, size_t bytes)>;

// None and a reason when the image cannot be read, or its header claims a
// format that it does not hold, or a variant qemu would read wrongly.
// Reads a few KiB at most.
std::optional<ImageFormat> recognise_image(uint64_t image_size, const ReadAt& read_at, std::string& error);
// The same for an open file; none and the reason when it is no regular file.
std::optional<ImageFormat> recognise_image_fd(int fd, std::string& error);
// Reads `bytes` at `offset` of an open file, all or nothing.
ReadAt read_at_fd(int fd);

// Why a file whose first sector reads as `format`'s header cannot be a file
// of that format: a VMDK descriptor in a file too large for one, a header
// over a partition table, tables that lie outside the file. That is a raw
// disk whose first sector now begins with a header, as a boot virus can
// write it. None when the file may be what its header says.
std::optional<std::string> not_a_file_of(const ImageFormat& format, uint64_t image_size,
                                         const ReadAt& read_at);

// The same for a regular file; the reason begins "cannot open 'PATH': ".
// With `opened`, the file's descriptor is handed on there, so that the
// disk reads through the descriptor whose contents were judged.
std::optional<ImageFormat> recognise_image_file(const std::string& path, std::string& error,
                                                UniqueFd* opened = nullptr);

}   // namespace pc
