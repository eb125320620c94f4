// SPDX-License-Identifier: MIT
// What the format maps share: reads of an image file with what lies past
// its end as zeros, as qemu's block layer reads it, and a few cached pages
// of a file's tables, so that no table is read whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pc/disk/format_map.h"

namespace pc {

// All `bytes` at `offset`, zeros past the file's end; false on an error.
bool read_padded(int fd, uint64_t offset, void* out, size_t bytes);

class TablePages {
public:
    explicit TablePages(int fd) : fd_(fd) {}
    // The entry of `bytes` (at most 8) at `offset`; false on an error.
    bool read(uint64_t offset, void* out, size_t bytes);
    bool le32(uint64_t offset, uint32_t& out);
    bool le64(uint64_t offset, uint64_t& out);
    bool be64(uint64_t offset, uint64_t& out);

private:
    static constexpr size_t PAGE = 4096;
    struct Page {
        uint64_t at = ~uint64_t(0);
        uint64_t used = 0;
        std::array<uint8_t, PAGE> bytes;
    };
    const uint8_t* page(uint64_t at);
    template <typename T>
    bool decoded(uint64_t offset, T& out, T (*decode)(const uint8_t*));

    int fd_;
    uint64_t clock_ = 0;
    std::array<Page, 4> pages_;
};

// CRC-32C (Castagnoli), as VHDX checks its structures.
uint32_t crc32c(const uint8_t* p, size_t n);

std::unique_ptr<FormatMap> qcow2_map(int fd, uint64_t file_size);
std::unique_ptr<FormatMap> vdi_map(int fd, uint64_t file_size);
std::unique_ptr<FormatMap> vhdx_map(int fd, uint64_t file_size);
std::unique_ptr<FormatMap> vmdk_map(const ImageChain& chain);

}   // namespace pc
