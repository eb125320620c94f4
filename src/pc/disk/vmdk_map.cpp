// SPDX-License-Identifier: MIT
// VMDK: a monolithic sparse file, or a descriptor file naming its extents
// (monolithicFlat, twoGbMaxExtentSparse, twoGbMaxExtentFlat), each extent
// flat (the disk's bytes from an offset in the file) or a hosted sparse
// extent ("KDMV", versions 1 and 2): a grain directory of 32-bit sector
// numbers of grain tables, whose 32-bit entries give the sector of each
// grain; 0 is a grain never written, and with the zeroed-grain flag 1 is a
// grain of zeros. The descriptor must name no parent and carry the CID and
// parentCID qemu reads; a compressed or stream-optimized extent, a VMFS
// one, and a descriptor line qemu might read otherwise are qemu's.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pc/disk/map_tables.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

// Header fields (little-endian), from the magic on.
constexpr size_t VERSION = 4, FLAGS = 8, CAPACITY = 12, GRANULARITY = 20, DESCRIPTOR_OFFSET = 28,
                 GTES_PER_GT = 44, RGD_OFFSET = 48, GD_OFFSET = 56, GRAIN_OFFSET = 64, COMPRESSION = 77;
constexpr size_t HEADER = 79;
constexpr uint32_t FLAG_REDUNDANT_GD = 1u << 1, FLAG_ZERO_GRAIN = 1u << 2, FLAG_COMPRESSED = 1u << 16,
                   FLAG_MARKERS = 1u << 17;
constexpr uint64_t GD_AT_END = ~uint64_t(0);
constexpr uint32_t ZERO_GRAIN = 1;

// qemu reads a descriptor as a C string of at most this much: a sparse
// file's from its second sector on, whatever the header says.
constexpr uint64_t EMBEDDED_DESCRIPTOR = 512;
constexpr size_t DESCRIPTOR_BYTES = 20 * 512;
constexpr uint64_t MAX_DESCRIPTOR = 64 * 1024;

// One hosted sparse extent.
class SparseExtent {
public:
    SparseExtent(int fd, uint64_t capacity, uint64_t grain_sectors, uint64_t gtes, uint64_t gd_offset,
                 uint64_t gd_entries, bool zero_grains)
        : fd_(fd),
          tables_(fd),
          capacity_(capacity),
          grain_sectors_(grain_sectors),
          gtes_(gtes),
          gd_offset_(gd_offset),
          gd_entries_(gd_entries),
          zero_grains_(zero_grains) {}

    uint64_t sectors() const { return capacity_; }

    Stretch find(uint64_t offset, uint64_t bytes) {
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
    uint64_t capacity_, grain_sectors_, gtes_, gd_offset_, gd_entries_;
    bool zero_grains_;
};

std::unique_ptr<SparseExtent> sparse_extent(int fd, uint64_t file_size) {
    uint8_t h[HEADER];
    if (!read_padded(fd, 0, h, sizeof h) || std::memcmp(h, "KDMV", 4) != 0) return nullptr;
    const uint32_t version = get32(h + VERSION), flags = get32(h + FLAGS);
    const uint64_t capacity = get64(h + CAPACITY), grain = get64(h + GRANULARITY);
    const uint32_t gtes = get32(h + GTES_PER_GT);
    const uint64_t gd = get64(h + GD_OFFSET);
    if (version < 1 || version > 2) return nullptr;
    if (get16(h + COMPRESSION) != 0 || (flags & (FLAG_COMPRESSED | FLAG_MARKERS)) || gd == GD_AT_END)
        return nullptr;
    // A header of no capacity that points at a descriptor is a descriptor.
    if (capacity == 0 && get64(h + DESCRIPTOR_OFFSET) != 0) return nullptr;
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
    if ((flags & FLAG_REDUNDANT_GD) && !in_file(get64(h + RGD_OFFSET))) return nullptr;
    // qemu's test that the file reaches the grains.
    if ((file_size + 511) / 512 < get64(h + GRAIN_OFFSET)) return nullptr;
    return std::make_unique<SparseExtent>(fd, capacity, grain, gtes, gd * 512, gd_entries,
                                          (flags & FLAG_ZERO_GRAIN) != 0);
}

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

// The descriptor as qemu reads it for its parent and its CIDs: no parent
// named in all of it, the numbers in all but its last byte.
bool plain_descriptor(std::string_view text) {
    const std::string_view all =
        text.substr(0, strnlen(text.data(), std::min(text.size(), DESCRIPTOR_BYTES)));
    const std::string_view d = all.substr(0, DESCRIPTOR_BYTES - 1);
    return all.find("parentFileNameHint") == std::string_view::npos && has_number_after(d, "CID") &&
           has_number_after(d, "parentCID");
}

// The disk as extents one after another.
class VmdkMap : public FormatMap {
public:
    struct Extent {
        uint64_t start = 0, bytes = 0;
        std::unique_ptr<SparseExtent> sparse;   // else flat:
        int fd = -1;
        uint64_t at = 0;
    };

    VmdkMap(uint64_t size, std::vector<Extent> extents) : FormatMap(size), extents_(std::move(extents)) {}

    Stretch find(uint64_t offset, uint64_t bytes) override {
        for (Extent& e : extents_) {
            if (offset >= e.start + e.bytes) continue;
            const uint64_t in = offset - e.start;
            bytes = std::min(bytes, e.bytes - in);
            if (e.sparse) return e.sparse->find(in, bytes);
            Stretch s;
            s.kind = Stretch::DATA;
            s.bytes = bytes;
            s.fd = e.fd;
            s.at = e.at + in;
            return s;
        }
        return Stretch{};
    }

private:
    std::vector<Extent> extents_;
};

bool blank(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

// An extent line as qemu-nbd reads the descriptor's private copy:
// RW SECTORS FLAT "/dev/fd/N" OFFSET, or RW SECTORS SPARSE "/dev/fd/N".
struct ExtentLine {
    uint64_t sectors = 0, offset = 0;
    bool sparse = false;
    size_t file = 0;   // the chain's file
};

// qemu reads each line with sscanf, whose blanks pass over line ends, so
// that a line of blanks before an extent line would read as that extent
// too, and a sparse extent's line followed by a line that begins with a
// number would be refused. Lines qemu could read so, and extent lines
// other than the two kinds above, are qemu's: none then.
std::optional<std::vector<ExtentLine>> extent_lines(std::string_view text) {
    std::vector<ExtentLine> out;
    auto digits = [&](size_t& i, uint64_t& value) {
        const size_t from = i;
        value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - from < 15)
            value = value * 10 + uint64_t(text[i++] - '0');
        return i > from && (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])));
    };
    auto spaces = [&](size_t& i) {
        const size_t from = i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i > from;
    };
    for (size_t line = 0; line < text.size();) {
        const size_t end = std::min(text.find('\n', line), text.size());
        size_t i = line;
        while (i < text.size() && blank(text[i])) ++i;
        const bool access_rw = text.compare(i, 2, "RW") == 0 && (i + 2 >= text.size() || blank(text[i + 2]));
        if (!access_rw) {
            line = end + 1;
            continue;
        }
        if (i > end) return std::nullopt;   // blanks that run over a line end into an extent line
        i += 2;
        ExtentLine e;
        if (!spaces(i) || !digits(i, e.sectors) || e.sectors == 0 || !spaces(i)) return std::nullopt;
        const std::string_view rest = text.substr(i, end - i);
        if (rest.rfind("FLAT ", 0) == 0 || rest.rfind("FLAT\t", 0) == 0) {
            i += 4;
        } else if (rest.rfind("SPARSE ", 0) == 0 || rest.rfind("SPARSE\t", 0) == 0) {
            e.sparse = true;
            i += 6;
        } else {
            return std::nullopt;
        }
        spaces(i);
        constexpr std::string_view FD = "\"/dev/fd/";
        uint64_t fd = 0;
        if (text.compare(i, FD.size(), FD) != 0) return std::nullopt;
        i += FD.size();
        if (!digits(i, fd) || i >= end || text[i] != '"' || fd < uint64_t(CHAIN_FIRST_FD))
            return std::nullopt;
        ++i;
        e.file = size_t(fd - CHAIN_FIRST_FD);
        if (e.sparse) {
            size_t next = i;
            while (next < text.size() && blank(text[next])) ++next;
            if (next < text.size() && (std::isdigit(static_cast<unsigned char>(text[next])) ||
                                       text[next] == '+' || text[next] == '-'))
                return std::nullopt;
        } else if (!spaces(i) || !digits(i, e.offset) || e.offset > (uint64_t(1) << 40)) {
            return std::nullopt;
        }
        out.push_back(e);
        line = end + 1;
    }
    return out;
}

// qemu's "createType": the text after the first place the word appears,
// two characters on, up to a quote.
std::string create_type(std::string_view text) {
    const size_t at = text.find("createType");
    if (at == std::string_view::npos || at + 12 >= text.size()) return {};
    const size_t end = text.find('"', at + 12);
    return end == std::string_view::npos ? std::string() : std::string(text.substr(at + 12, end - at - 12));
}

std::unique_ptr<FormatMap> descriptor_map(const ImageChain& chain) {
    const ImageChain::Node& node = chain.nodes[0];
    const ChainFile& copy = chain.files[node.file];
    struct stat st;
    if (node.file == node.named_file || ::fstat(copy.fd.get(), &st) != 0) return nullptr;
    const uint64_t size = uint64_t(st.st_size);
    if (size < 4 || size > MAX_DESCRIPTOR) return nullptr;
    std::string text(size_t(size), '\0');
    if (!read_padded(copy.fd.get(), 0, text.data(), text.size())) return nullptr;
    text.resize(strnlen(text.data(), text.size()));
    const std::string type = create_type(text);
    if (type != "monolithicFlat" && type != "twoGbMaxExtentSparse" && type != "twoGbMaxExtentFlat")
        return nullptr;
    if (!plain_descriptor(text)) return nullptr;
    auto lines = extent_lines(text);
    if (!lines || lines->empty()) return nullptr;
    std::vector<VmdkMap::Extent> extents;
    uint64_t start = 0;
    for (const ExtentLine& line : *lines) {
        if (line.file >= chain.files.size() || chain.files[line.file].role != "extent") return nullptr;
        const ChainFile& file = chain.files[line.file];
        VmdkMap::Extent e;
        e.start = start;
        if (line.sparse) {
            // A sparse extent is as long as its own header says.
            e.sparse = sparse_extent(file.fd.get(), uint64_t(file.st.st_size));
            if (!e.sparse) return nullptr;
            e.bytes = e.sparse->sectors() * 512;
        } else {
            e.fd = file.fd.get();
            e.at = line.offset * 512;
            e.bytes = line.sectors * 512;
        }
        start += e.bytes;
        if (start > (uint64_t(1) << 50)) return nullptr;
        extents.push_back(std::move(e));
    }
    return std::make_unique<VmdkMap>(start, std::move(extents));
}

}   // namespace

std::unique_ptr<FormatMap> vmdk_map(const ImageChain& chain) {
    const ChainFile& image = chain.files[0];
    if (chain.files.size() > 1) return descriptor_map(chain);
    const int fd = image.fd.get();
    auto extent = sparse_extent(fd, uint64_t(image.st.st_size));
    if (!extent) return nullptr;
    std::string text(DESCRIPTOR_BYTES, '\0');
    if (!read_padded(fd, EMBEDDED_DESCRIPTOR, text.data(), text.size()) || !plain_descriptor(text))
        return nullptr;
    const uint64_t size = extent->sectors() * 512;
    std::vector<VmdkMap::Extent> extents(1);
    extents[0].bytes = size;
    extents[0].sparse = std::move(extent);
    return std::make_unique<VmdkMap>(size, std::move(extents));
}

}   // namespace pc
