// One disk image file. Opened read-only with a shared lock; the first
// write reopens it for writing under an exclusive lock. A fixed VHD's footer
// is hidden: size() and offsets cover the raw disk only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pc/host/config.h"

namespace pc {

class DiskImage {
public:
    // nullptr and a reason (without the variable name) when the file cannot
    // be opened or read.
    static std::unique_ptr<DiskImage> open(const std::string& path, std::string& error);
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    uint64_t size() const;                   // bytes of disk data, footer excluded
    std::optional<Chs> vhd_geometry() const; // from a "conectix" footer
    const std::string& path() const;

    // Byte-exact transfers. A short transfer is a failure. Results are INT 13h
    // status codes: 0, 03h write-protected, 80h lock not had in time, CCh
    // write fault, 10h read error.
    uint8_t read(uint64_t offset, void* buffer, size_t bytes);
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes);

private:
    DiskImage();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pc
