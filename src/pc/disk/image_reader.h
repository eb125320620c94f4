// SPDX-License-Identifier: MIT
// An image read without a server: a qcow2, VDI, VHDX or VMDK whose format
// map (format_map.h) covers it is read straight from its files, as
// fast as a raw image, under the locks qemu-nbd would take on it. The
// first write, and the first read of anything the map leaves to qemu,
// hand the disk over to a qemu-nbd of our own (qemu_nbd.h) for the rest of
// the run: for a write, our locks go just before the server is started for
// writing, and what was read is checked unchanged once it holds the image.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pc/disk/image_chain.h"
#include "pc/disk/image_format.h"
#include "pc/disk/qemu_nbd.h"
#include "pc/interfaces/disk.h"

namespace pc {

class ImageReader : public Disk {
public:
    // The disk, read by a map of its format or else served by qemu-nbd from
    // the start; nullptr and a reason (without the variable name) as
    // QemuNbdImage::open gives them.
    static std::unique_ptr<Disk> open(ImageChain chain, const ImageFormat& format,
                                      const QemuNbdOptions& options, std::string& error);
    ~ImageReader() override;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    uint64_t size() const override;
    std::optional<Chs> format_geometry() const override;
    std::string format_name() const override;
    // INT 13h statuses as QemuNbdImage gives them; a read of the file that
    // fails is 10h.
    uint8_t read(uint64_t offset, void* buffer, size_t bytes) override;
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes) override;
    // The clusters or blocks the map says read as zeros.
    uint64_t known_zeros(uint64_t offset, uint64_t bytes) override;
    uint8_t flush() override;
    bool write_untouched() const override;
    std::vector<DiskFile> files() const override;
    std::string qemu_options() const override;

    // True once qemu-nbd serves the disk.
    bool handed_over() const;
    // Why the last request failed, as one line; none after a success.
    std::optional<std::string> last_error() const;
    std::string failure() const override { return last_error().value_or(""); }

private:
    ImageReader();
    struct State;
    std::unique_ptr<State> state_;
};

}   // namespace pc
