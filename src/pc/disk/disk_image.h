// SPDX-License-Identifier: MIT
// One disk image file. Opened read-only with a shared lock; the first
// write reopens it for writing under an exclusive lock. A fixed VHD's footer
// is hidden: size() and offsets cover the raw disk only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pc/common/unique_fd.h"
#include "pc/interfaces/disk.h"

namespace pc {

class DiskImage : public Disk {
public:
    // nullptr and a reason (without the variable name) when the file cannot
    // be opened or read. A lock another process holds is waited for up to
    // `lock_wait`; when the first write waits in vain, it fails as a disk
    // not ready, in use by another process.
    static std::unique_ptr<DiskImage> open(const std::string& path, std::chrono::milliseconds lock_wait,
                                           std::string& error);
    // The same for `path` opened already, read-only, as `fd`. Without
    // `footer`, a VHD footer is the disk's last sector like any other.
    static std::unique_ptr<DiskImage> open(UniqueFd fd, const std::string& path,
                                           std::chrono::milliseconds lock_wait, std::string& error,
                                           bool footer = true);
    ~DiskImage() override;
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    uint64_t size() const override;                        // footer excluded
    std::optional<Chs> format_geometry() const override;   // from a "conectix" footer
    std::string format_name() const override { return format_geometry() ? "fixed VHD" : "raw"; }
    const std::string& path() const;

    // Results: 0, 03h write-protected, 80h lock not had in time, CCh write
    // fault, 10h read error.
    uint8_t read(uint64_t offset, void* buffer, size_t bytes) override;
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes) override;
    // The holes of a sparse file, as the host's file system tells them.
    uint64_t known_zeros(uint64_t offset, uint64_t bytes) override;
    // fdatasync of what was written; CCh when the host could not.
    uint8_t flush() override;
    std::string failure() const override;
    bool write_untouched() const override;
    std::vector<DiskFile> files() const override;

private:
    DiskImage();
    struct State;
    std::unique_ptr<State> state_;
};

}   // namespace pc
