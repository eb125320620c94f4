// SPDX-License-Identifier: MIT
// VHDX without a parent and without a log to replay: two headers and a
// region table, each with its CRC-32C, name the metadata (block size, disk
// size, sector size) and the block allocation table, whose 64-bit entries
// give each payload block's state and place in MiB, a sector bitmap's entry
// after every chunk of them. The checks at open are qemu's, the table of
// every block included, and a logical sector of 512 bytes; a block in any
// state qemu does not read as data or zeros is qemu's.
#include <cstring>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

#include "pc/disk/map_tables.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t HEADER_AT[2] = {64 * KiB, 128 * KiB}, REGION_TABLE_AT = 192 * KiB;
constexpr size_t HEADER_BYTES = 4 * KiB, REGION_TABLE_BYTES = 64 * KiB, METADATA_TABLE_BYTES = 64 * KiB;
constexpr uint32_t HEADER_MAGIC = 0x64616568, REGION_MAGIC = 0x69676572;   // "head", "regi"
// Header fields.
constexpr size_t CHECKSUM = 4, SEQUENCE = 8, LOG_GUID = 48, LOG_VERSION = 64, HEADER_VERSION = 66,
                 LOG_LENGTH = 68, LOG_OFFSET = 72;
constexpr uint32_t MAX_REGIONS = 2047, REGION_REQUIRED = 1, METADATA_REQUIRED = 4;

using Guid = uint8_t[16];
// As stored: the first three fields little-endian.
constexpr Guid BAT_GUID = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                           0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr Guid METADATA_GUID = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
// The metadata items, in the order of `Items` below.
constexpr Guid ITEM_GUIDS[] = {
    {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D, 0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B},
    {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48, 0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8},
    {0xAB, 0x12, 0xCA, 0xBE, 0xE6, 0xB2, 0x23, 0x45, 0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46},
    {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47, 0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F},
    {0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44, 0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56},
    {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45, 0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C},
};
enum Items { FILE_PARAMETERS, DISK_SIZE, PAGE_83, LOGICAL_SECTOR, PHYSICAL_SECTOR, PARENT_LOCATOR, ITEMS };
constexpr uint32_t HAS_PARENT = 2;

constexpr uint64_t MIN_BLOCK = 1 * MiB, MAX_BLOCK = 256 * MiB, MAX_BAT_BYTES = 64 * MiB;
constexpr uint64_t BAT_OFFSET_MASK = 0xFFFFFFFFFFF00000ull;
enum BlockState {
    NOT_PRESENT = 0,
    UNDEFINED = 1,
    ZERO = 2,
    UNMAPPED = 3,
    UNMAPPED_V095 = 5,
    FULLY_PRESENT = 6
};

// CRC-32C (Castagnoli), reflected, as the format checks its structures.
uint32_t crc32c_plain(uint32_t crc, const uint8_t* p, size_t n) {
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t* p, size_t n) {
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    return crc32c_plain(uint32_t(c), p, n);
}

bool has_sse42() {
    static int known = -1;
    if (known < 0) {
        unsigned a, b, c, d;
        known = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_2) != 0;
    }
    return known;
}
#endif

// The structure's CRC over all of it, with its own field taken as zero.
bool checksum_holds(std::vector<uint8_t>& block) {
    const uint32_t stored = get32(block.data() + CHECKSUM);
    std::memset(block.data() + CHECKSUM, 0, 4);
    const bool holds = crc32c(block.data(), block.size()) == stored;
    std::memcpy(block.data() + CHECKSUM, &stored, 4);
    return holds;
}

// The stretches of the file that qemu's checks keep apart.
struct Regions {
    struct Region {
        uint64_t start, end;
    };
    std::vector<Region> taken;
    bool overlaps(uint64_t start, uint64_t length) const {
        for (const Region& r : taken)
            if (!(start >= r.end || start + length <= r.start)) return true;
        return false;
    }
    // False where the end would wrap: qemu's arithmetic would, ours does not guess.
    bool add(uint64_t start, uint64_t length) {
        if (start + length < start) return false;
        taken.push_back({start, start + length});
        return true;
    }
};

struct Table {
    uint64_t offset = 0;
    uint32_t length = 0;
};

// The current header, as qemu chooses it; none where qemu finds none or
// finds two that disagree.
std::optional<std::vector<uint8_t>> current_header(int fd) {
    std::vector<uint8_t> h[2];
    bool valid[2];
    for (int i = 0; i < 2; ++i) {
        h[i].resize(HEADER_BYTES);
        if (!read_padded(fd, HEADER_AT[i], h[i].data(), HEADER_BYTES)) return std::nullopt;
        valid[i] = checksum_holds(h[i]) && get32(h[i].data()) == HEADER_MAGIC &&
                   get16(h[i].data() + HEADER_VERSION) == 1;
    }
    if (!valid[0] && !valid[1]) return std::nullopt;
    if (valid[0] != valid[1]) return h[valid[0] ? 0 : 1];
    const uint64_t s0 = get64(h[0].data() + SEQUENCE), s1 = get64(h[1].data() + SEQUENCE);
    if (s0 == s1 && h[0] != h[1]) return std::nullopt;
    return h[s1 > s0 ? 1 : 0];
}

bool zero_guid(const uint8_t* g) {
    for (int i = 0; i < 16; ++i)
        if (g[i]) return false;
    return true;
}

// The region table: the BAT and the metadata, found once each, every
// region apart from the others and from the log, none required unknown.
bool read_regions(int fd, Regions& regions, Table& bat, Table& metadata) {
    std::vector<uint8_t> t(REGION_TABLE_BYTES);
    if (!read_padded(fd, REGION_TABLE_AT, t.data(), t.size()) || !checksum_holds(t)) return false;
    if (get32(t.data()) != REGION_MAGIC) return false;
    const uint32_t count = get32(t.data() + 8);
    if (count > MAX_REGIONS) return false;
    bool have_bat = false, have_metadata = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = t.data() + 16 + 32 * i;
        const uint64_t offset = get64(e + 16);
        const uint32_t length = get32(e + 24), bits = get32(e + 28);
        if (regions.overlaps(offset, length) || !regions.add(offset, length)) return false;
        Table* which = std::memcmp(e, BAT_GUID, 16) == 0        ? &bat
                       : std::memcmp(e, METADATA_GUID, 16) == 0 ? &metadata
                                                                : nullptr;
        if (which) {
            bool& seen = which == &bat ? have_bat : have_metadata;
            if (seen) return false;
            seen = true;
            *which = {offset, length};
        } else if (bits & REGION_REQUIRED) {
            return false;
        }
    }
    return have_bat && have_metadata;
}

struct Parameters {
    uint64_t disk_size = 0;
    uint32_t block_size = 0;
};

// The metadata table: each item known at most once, the five every image
// has all there, no parent, and a block size and sector size qemu takes.
bool read_metadata(int fd, const Table& metadata, Parameters& out) {
    std::vector<uint8_t> t(METADATA_TABLE_BYTES);
    if (!read_padded(fd, metadata.offset, t.data(), t.size())) return false;
    if (std::memcmp(t.data(), "metadata", 8) != 0) return false;
    const uint32_t count = get16(t.data() + 10);
    if (uint64_t(count) * 32 > METADATA_TABLE_BYTES - 32) return false;
    uint64_t item_at[ITEMS] = {};
    bool present[ITEMS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = t.data() + 32 + 32 * i;
        int item = 0;
        while (item < ITEMS && std::memcmp(e, ITEM_GUIDS[item], 16) != 0) ++item;
        if (item == ITEMS) {
            if (get32(e + 24) & METADATA_REQUIRED) return false;
            continue;
        }
        if (present[item]) return false;
        present[item] = true;
        item_at[item] = metadata.offset + get32(e + 16);
    }
    for (int item = 0; item < PARENT_LOCATOR; ++item)
        if (!present[item]) return false;
    if (present[PARENT_LOCATOR]) return false;
    uint8_t parameters[8], size[8], sector[4];
    if (!read_padded(fd, item_at[FILE_PARAMETERS], parameters, 8) ||
        !read_padded(fd, item_at[DISK_SIZE], size, 8) || !read_padded(fd, item_at[LOGICAL_SECTOR], sector, 4))
        return false;
    if (get32(parameters + 4) & HAS_PARENT) return false;
    out.block_size = get32(parameters);
    out.disk_size = get64(size);
    const uint32_t b = out.block_size;
    return get32(sector) == 512 && b >= MIN_BLOCK && b <= MAX_BLOCK && (b & (b - 1)) == 0;
}

class VhdxMap : public FormatMap {
public:
    VhdxMap(int fd, uint64_t size, uint64_t bat_offset, uint32_t block_size, unsigned chunk_bits)
        : FormatMap(size),
          fd_(fd),
          tables_(fd),
          bat_offset_(bat_offset),
          block_size_(block_size),
          chunk_bits_(chunk_bits) {}

    Stretch find(uint64_t offset, uint64_t bytes) override {
        Stretch s;
        const uint64_t block = offset / block_size_, in_block = offset % block_size_;
        const uint64_t index = block + (block >> chunk_bits_);
        uint64_t entry;
        if (!tables_.le64(bat_offset_ + 8 * index, entry)) return s;
        s.bytes = std::min(bytes, block_size_ - in_block);
        switch (entry & 7) {
            case NOT_PRESENT:
            case UNDEFINED:
            case ZERO:
            case UNMAPPED:
            case UNMAPPED_V095: s.kind = Stretch::ZEROS; return s;
            case FULLY_PRESENT:
                // qemu reads a block placed at 0 from the file's start, not
                // from the block's offset in it: that is qemu's to answer.
                if ((entry & BAT_OFFSET_MASK) == 0) break;
                s.kind = Stretch::DATA;
                s.fd = fd_;
                s.at = (entry & BAT_OFFSET_MASK) + in_block;
                return s;
        }
        return Stretch{};
    }

private:
    int fd_;
    TablePages tables_;
    uint64_t bat_offset_;
    uint64_t block_size_;
    unsigned chunk_bits_;
};

// qemu's check of the whole table at open: no fully present block past the
// file's end or over another region. Read a page at a time; kept nowhere.
bool blocks_hold(int fd, uint64_t file_size, const Table& bat, uint64_t entries, uint64_t block_size,
                 uint64_t disk_bytes, const Regions& regions) {
    uint8_t page[4096];
    for (uint64_t i = 0; i < entries; ++i) {
        if (i % 512 == 0 && !read_padded(fd, bat.offset + 8 * i, page, sizeof page)) return false;
        const uint64_t entry = get64(page + 8 * (i % 512));
        if ((entry & 7) != FULLY_PRESENT) continue;
        const uint64_t offset = entry & BAT_OFFSET_MASK;
        const uint64_t length =
            i * block_size > disk_bytes ? block_size : std::min(block_size, disk_bytes - i * block_size);
        if (offset > uint64_t(INT64_MAX) - block_size || offset >= file_size || offset + length > file_size)
            return false;
        if (regions.overlaps(offset, block_size)) return false;
    }
    return true;
}

}   // namespace

uint32_t crc32c(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    if (has_sse42()) return ~crc32c_sse42(~0u, p, n);
#endif
    return ~crc32c_plain(~0u, p, n);
}

std::unique_ptr<FormatMap> vhdx_map(int fd, uint64_t file_size) {
    uint8_t signature[8];
    if (!read_padded(fd, 0, signature, 8) || std::memcmp(signature, "vhdxfile", 8) != 0) return nullptr;
    auto header = current_header(fd);
    if (!header) return nullptr;
    const uint8_t* h = header->data();
    // A log to replay, or one qemu would not take, is qemu's.
    const uint64_t log_offset = get64(h + LOG_OFFSET);
    if (log_offset < MiB || log_offset % MiB || get16(h + LOG_VERSION) != 0 || !zero_guid(h + LOG_GUID))
        return nullptr;
    Regions regions;
    Table bat, metadata;
    Parameters p;
    if (!regions.add(log_offset, get32(h + LOG_LENGTH)) || !read_regions(fd, regions, bat, metadata) ||
        !read_metadata(fd, metadata, p))
        return nullptr;
    // Every chunk of 2^23 sectors' worth of blocks is followed by the
    // entry of its sector bitmap.
    const uint64_t chunk = (uint64_t(1) << 32) / p.block_size;
    unsigned chunk_bits = 0;
    while ((uint64_t(1) << chunk_bits) < chunk) ++chunk_bits;
    const uint64_t disk_bytes = p.disk_size & ~uint64_t(511);
    const uint64_t blocks = (p.disk_size + p.block_size - 1) / p.block_size;
    if (p.disk_size == 0 || blocks > UINT32_MAX / 2) return nullptr;
    const uint64_t entries = blocks + ((blocks - 1) >> chunk_bits);
    // qemu reads the whole region into memory.
    if (entries > bat.length / 8 || bat.length > MAX_BAT_BYTES) return nullptr;
    if (!blocks_hold(fd, file_size, bat, entries, p.block_size, disk_bytes, regions)) return nullptr;
    return std::make_unique<VhdxMap>(fd, disk_bytes, bat.offset, p.block_size, chunk_bits);
}

}   // namespace pc
