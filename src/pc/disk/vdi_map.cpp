// SPDX-License-Identifier: MIT
// VirtualBox's VDI, header version 1.1: a block map of 32-bit entries, one
// for each block of 1 MiB, giving the block's place among the data blocks;
// an entry of FFFFFFFFh (never allocated) or FFFFFFFEh (discarded) reads as
// zeros. The header's checks are qemu's, and the block map must lie in the
// file and be as long as the disk needs.
#include <cstring>

#include "pc/disk/map_tables.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

constexpr size_t HEADER = 512;
constexpr size_t SIGNATURE = 0x40, VERSION = 0x44, BLOCK_MAP_OFFSET = 0x154, DATA_OFFSET = 0x158,
                 SECTOR_SIZE_FIELD = 0x168, DISK_SIZE = 0x170, BLOCK_SIZE = 0x178, BLOCKS = 0x180,
                 LINK_UUID = 0x1A8, PARENT_UUID = 0x1B8;
constexpr uint32_t MAGIC = 0xBEDA107F, VERSION_1_1 = 0x00010001;
constexpr uint64_t BLOCK = 1u << 20;
constexpr uint32_t MAX_BLOCKS = 0x3FFFFFFF;
constexpr uint32_t DISCARDED = 0xFFFFFFFE;   // and above: not allocated

class VdiMap : public FormatMap {
public:
    VdiMap(int fd, uint64_t size, uint64_t map_offset, uint64_t data_offset)
        : FormatMap(size), fd_(fd), tables_(fd), map_offset_(map_offset), data_offset_(data_offset) {}

    Stretch find(uint64_t offset, uint64_t bytes) override {
        Stretch s;
        uint32_t entry;
        if (!tables_.le32(map_offset_ + 4 * (offset / BLOCK), entry)) return s;
        s.bytes = std::min(bytes, BLOCK - offset % BLOCK);
        if (entry >= DISCARDED) {
            s.kind = Stretch::ZEROS;
        } else {
            s.kind = Stretch::DATA;
            s.fd = fd_;
            s.at = data_offset_ + uint64_t(entry) * BLOCK + offset % BLOCK;
        }
        return s;
    }

private:
    int fd_;
    TablePages tables_;
    uint64_t map_offset_, data_offset_;
};

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}   // namespace

std::unique_ptr<FormatMap> vdi_map(int fd, uint64_t file_size) {
    uint8_t h[HEADER];
    if (file_size < HEADER || !read_padded(fd, 0, h, sizeof h)) return nullptr;
    if (get32(h + SIGNATURE) != MAGIC || get32(h + VERSION) != VERSION_1_1) return nullptr;
    const uint64_t map_offset = get32(h + BLOCK_MAP_OFFSET), data_offset = get32(h + DATA_OFFSET);
    const uint32_t blocks = get32(h + BLOCKS);
    uint64_t size = get64(h + DISK_SIZE);
    if (size > uint64_t(MAX_BLOCKS) * BLOCK || map_offset % 512 || data_offset % 512) return nullptr;
    // qemu rounds a disk of part of a sector up.
    size = (size + 511) & ~uint64_t(511);
    if (get32(h + SECTOR_SIZE_FIELD) != 512 || get32(h + BLOCK_SIZE) != BLOCK) return nullptr;
    if (!all_zero(h + LINK_UUID, 16) || !all_zero(h + PARENT_UUID, 16)) return nullptr;
    // qemu reads the whole block map at open: one the file holds, of the
    // blocks the disk has, is what VirtualBox and qemu-img write.
    if (blocks != (size + BLOCK - 1) / BLOCK) return nullptr;
    const uint64_t map_bytes = (uint64_t(blocks) * 4 + 511) / 512 * 512;
    if (map_offset > file_size || map_bytes > file_size - map_offset) return nullptr;
    return std::make_unique<VdiMap>(fd, size, map_offset, data_offset);
}

}   // namespace pc
