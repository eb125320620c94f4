// SPDX-License-Identifier: MIT
// A monolithic sparse VMDK (hosted sparse extent, "KDMV", versions 1 and
// 2): a grain directory of 32-bit sector numbers of grain tables, whose
// 32-bit entries give the sector of each grain; 0 is a grain never
// written, and with the zeroed-grain flag 1 is a grain of zeros. Its
// descriptor, in the sectors after the header, must name no parent and
// carry the CID and parentCID qemu reads. A compressed or stream-optimized
// extent, and a descriptor file with its extents, are qemu's.
#include <cctype>
#include <cstring>
#include <string_view>

#include "pc/disk/byte_order.h"
#include "pc/disk/map_tables.h"

namespace pc {

namespace {

// Header fields (little-endian), from the magic on.
constexpr size_t VERSION = 4, FLAGS = 8, CAPACITY = 12, GRANULARITY = 20, DESCRIPTOR_OFFSET = 28,
                 GTES_PER_GT = 44, RGD_OFFSET = 48, GD_OFFSET = 56, GRAIN_OFFSET = 64, COMPRESSION = 77;
constexpr size_t HEADER = 79;
constexpr uint32_t FLAG_REDUNDANT_GD = 1u << 1, FLAG_ZERO_GRAIN = 1u << 2, FLAG_COMPRESSED = 1u << 16, FLAG_MARKERS = 1u << 17;
constexpr uint64_t GD_AT_END = ~uint64_t(0);
constexpr uint32_t ZERO_GRAIN = 1;

// qemu reads the descriptor of a sparse VMDK here, whatever the header
// says, as a C string of at most this much.
constexpr uint64_t DESCRIPTOR_AT = 512;
constexpr size_t DESCRIPTOR_BYTES = 20 * 512;

class VmdkMap : public FormatMap {
public:
    VmdkMap(int fd, uint64_t capacity, uint64_t grain_sectors, uint64_t gtes, uint64_t gd_offset,
            uint64_t gd_entries, bool zero_grains)
        : FormatMap(capacity * 512), fd_(fd), tables_(fd), grain_sectors_(grain_sectors), gtes_(gtes),
          gd_offset_(gd_offset), gd_entries_(gd_entries), zero_grains_(zero_grains) {}

    Stretch find(uint64_t offset, uint64_t bytes) override {
        Stretch s;
        const uint64_t grain = grain_sectors_ * 512, table_span = grain * gtes_;
        const uint64_t gd_index = offset / table_span;
        uint32_t table, gte;
        if (gd_index >= gd_entries_ || !tables_.le32(gd_offset_ + 4 * gd_index, table)) return s;
        if (table == 0) {
            s.kind = Stretch::ZEROS;
            s.bytes = std::min(bytes, table_span - offset % table_span);
            return s;
        }
        const uint64_t index = (offset / grain) % gtes_;
        if (!tables_.le32(uint64_t(table) * 512 + 4 * index, gte)) return s;
        s.bytes = std::min(bytes, grain - offset % grain);
        if (gte == 0 || (zero_grains_ && gte == ZERO_GRAIN)) {
            s.kind = Stretch::ZEROS;
            return s;
        }
        s.kind = Stretch::DATA;
        s.fd = fd_;
        s.at = uint64_t(gte) * 512 + offset % grain;
        return s;
    }

private:
    int fd_;
    TablePages tables_;
    uint64_t grain_sectors_, gtes_, gd_offset_, gd_entries_;
    bool zero_grains_;
};

// qemu's reading of "CID=..." and "parentCID=...": the first place the
// name appears, one character on, a hexadecimal number as sscanf takes it.
// Only what is sure to read as one passes.
bool has_number_after(std::string_view text, std::string_view name) {
    const size_t at = text.find(name);
    if (at == std::string_view::npos || at + name.size() + 1 >= text.size()) return false;
    size_t i = at + name.size() + 1;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
}

bool plain_descriptor(int fd) {
    char text[DESCRIPTOR_BYTES];
    if (!read_padded(fd, DESCRIPTOR_AT, text, sizeof text)) return false;
    // The parent is looked for in all of it, the numbers in all but its
    // last byte.
    const std::string_view all(text, strnlen(text, sizeof text));
    const std::string_view d = all.substr(0, sizeof text - 1);
    return all.find("parentFileNameHint") == std::string_view::npos && has_number_after(d, "CID") &&
           has_number_after(d, "parentCID");
}

}   // namespace

std::unique_ptr<FormatMap> vmdk_sparse_map(int fd, uint64_t file_size) {
    uint8_t h[HEADER];
    if (!read_padded(fd, 0, h, sizeof h) || std::memcmp(h, "KDMV", 4) != 0) return nullptr;
    const uint32_t version = le32(h + VERSION), flags = le32(h + FLAGS);
    const uint64_t capacity = le64(h + CAPACITY), grain = le64(h + GRANULARITY);
    const uint32_t gtes = le32(h + GTES_PER_GT);
    const uint64_t gd = le64(h + GD_OFFSET);
    if (version < 1 || version > 2) return nullptr;
    if (le16(h + COMPRESSION) != 0 || (flags & (FLAG_COMPRESSED | FLAG_MARKERS)) || gd == GD_AT_END)
        return nullptr;
    // A header of no capacity that points at a descriptor is a descriptor.
    if (capacity == 0 && le64(h + DESCRIPTOR_OFFSET) != 0) return nullptr;
    if (capacity == 0 || capacity > (uint64_t(1) << 40)) return nullptr;
    if (gtes == 0 || gtes > 512 || grain == 0 || grain > 0x200000) return nullptr;
    const uint64_t table_sectors = uint64_t(gtes) * grain;
    const uint64_t gd_entries = (capacity + table_sectors - 1) / table_sectors;
    // qemu reads the grain directory, and its copy, whole at open: both
    // in the file, as VMware and qemu-img write them.
    auto in_file = [&](uint64_t sector) {
        return sector <= file_size / 512 && gd_entries * 4 <= file_size - sector * 512;
    };
    if (gd_entries > (32u << 20) || !in_file(gd)) return nullptr;
    if ((flags & FLAG_REDUNDANT_GD) && !in_file(le64(h + RGD_OFFSET))) return nullptr;
    // qemu's test that the file reaches the grains.
    if ((file_size + 511) / 512 < le64(h + GRAIN_OFFSET)) return nullptr;
    if (!plain_descriptor(fd)) return nullptr;
    return std::make_unique<VmdkMap>(fd, capacity, grain, gtes, gd * 512, gd_entries,
                                     (flags & FLAG_ZERO_GRAIN) != 0);
}

}   // namespace pc
