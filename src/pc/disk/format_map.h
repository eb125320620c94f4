// SPDX-License-Identifier: MIT
// Where the bytes of an image's virtual disk lie, read from the image's own
// tables, for the formats a disk is read without qemu-nbd: qcow2, VDI, VHDX
// and VMDK (monolithic sparse, or a descriptor of flat and sparse extents).
// A map answers only what it reads exactly as qemu does; anything else (a
// compressed cluster, a table that does not hold up, a feature it does not
// know) it leaves to qemu-nbd, and an image it does not cover at all gets
// no map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pc/disk/image_chain.h"

namespace pc {

struct Stretch {
    enum Kind : uint8_t {
        ZEROS,      // reads as zeros: never allocated, or allocated as zeros
        DATA,       // `bytes` at `at` of the file `fd`; past the file's end, zeros
        ASK_QEMU,   // only qemu can tell
    };
    Kind kind = ASK_QEMU;
    uint64_t bytes = 0;   // from the offset asked on; at least 1 unless ASK_QEMU
    int fd = -1;
    uint64_t at = 0;
};

class FormatMap {
public:
    explicit FormatMap(uint64_t size) : size_(size) {}
    virtual ~FormatMap() = default;
    FormatMap(const FormatMap&) = delete;
    FormatMap& operator=(const FormatMap&) = delete;

    // The virtual disk's size, as qemu-nbd exports it.
    uint64_t size() const { return size_; }
    // The stretch that begins at `offset`, at most `bytes` long; `offset`
    // and `bytes` lie within the disk, `bytes` > 0.
    virtual Stretch find(uint64_t offset, uint64_t bytes) = 0;

private:
    uint64_t size_;
};

// The map of an image whose chain is the image alone (or a VMDK
// descriptor's extents), in `format` (qemu's name); none when the image is
// no plain file of a format a map reads: then qemu-nbd serves it, as it
// serves every other. Reads its headers and what qemu checks at open: a
// few KiB, and for a VHDX its whole table of blocks.
std::unique_ptr<FormatMap> open_format_map(const ImageChain& chain, const std::string& format);

}   // namespace pc
