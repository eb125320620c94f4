// SPDX-License-Identifier: MIT
// qcow2, versions 2 and 3: the L1 table points at L2 tables, one cluster
// each, whose entries point at the data clusters. Read here: plain
// clusters, zero clusters and clusters never allocated, in an image
// without backing file, encryption, external data file, snapshots,
// bitmaps or extended L2 entries. A compressed cluster, an entry qemu
// would call corrupt, or anything in the header not looked at is qemu's.
#include <climits>
#include <cstring>

#include "pc/disk/map_tables.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

// Header fields (big-endian).
constexpr size_t VERSION = 4, BACKING_OFFSET = 8, CLUSTER_BITS = 20, SIZE = 24, CRYPT_METHOD = 32,
                 L1_SIZE = 36, L1_OFFSET = 40, REFCOUNT_OFFSET = 48, REFCOUNT_CLUSTERS = 56,
                 SNAPSHOT_COUNT = 60, SNAPSHOT_OFFSET = 64, INCOMPATIBLE = 72, AUTOCLEAR = 88,
                 REFCOUNT_ORDER = 96, HEADER_LENGTH = 100, COMPRESSION_TYPE = 104;
constexpr size_t V2_HEADER = 72, V3_HEADER = 104, READ_HEADER = 112;

constexpr uint64_t INCOMPATIBLE_DIRTY = 1;
constexpr uint64_t AUTOCLEAR_DATA_FILE_RAW = 2;
constexpr uint32_t EXT_END = 0, EXT_FEATURE_NAMES = 0x6803F857;

// qemu's limits on the tables it reads at open.
constexpr uint64_t MAX_L1_BYTES = 32u << 20, MAX_REFCOUNT_TABLE_BYTES = 8u << 20;
constexpr uint64_t SNAPSHOT_HEADER = 40, MAX_SNAPSHOTS = 65536;

constexpr uint64_t OFFSET_MASK = 0x00FFFFFFFFFFFE00ull;
constexpr uint64_t L2_COMPRESSED = 1ull << 62, L2_ZERO = 1;

class Qcow2Map : public FormatMap {
public:
    Qcow2Map(int fd, uint64_t size, bool v3, unsigned cluster_bits, uint64_t l1_offset, uint64_t l1_entries)
        : FormatMap(size),
          fd_(fd),
          tables_(fd),
          v3_(v3),
          cluster_bits_(cluster_bits),
          l1_offset_(l1_offset),
          l1_entries_(l1_entries) {}

    Stretch find(uint64_t offset, uint64_t bytes) override;

private:
    int fd_;
    TablePages tables_;
    bool v3_;   // zero clusters exist from version 3 on
    unsigned cluster_bits_;
    uint64_t l1_offset_, l1_entries_;
};

Stretch Qcow2Map::find(uint64_t offset, uint64_t bytes) {
    const uint64_t cluster = uint64_t(1) << cluster_bits_;
    const unsigned l2_bits = cluster_bits_ - 3;
    const uint64_t l1_index = offset >> (cluster_bits_ + l2_bits);
    // What one L1 entry covers, and what is left of the cluster.
    const uint64_t l1_span = uint64_t(1) << (cluster_bits_ + l2_bits);
    const uint64_t in_l1 = l1_span - (offset & (l1_span - 1));
    const uint64_t in_cluster = cluster - (offset & (cluster - 1));
    Stretch s;
    uint64_t l1e = 0;
    if (l1_index < l1_entries_ && !tables_.be64(l1_offset_ + 8 * l1_index, l1e)) return s;
    const uint64_t l2_offset = l1e & OFFSET_MASK;
    if (l2_offset == 0) {
        s.kind = Stretch::ZEROS;
        s.bytes = std::min(bytes, in_l1);
        return s;
    }
    if (l2_offset & (cluster - 1)) return s;
    uint64_t l2e;
    const uint64_t l2_index = (offset >> cluster_bits_) & ((uint64_t(1) << l2_bits) - 1);
    if (!tables_.be64(l2_offset + 8 * l2_index, l2e)) return s;
    if ((l2e & L2_COMPRESSED) || ((l2e & L2_ZERO) && !v3_)) return s;
    const uint64_t host = l2e & OFFSET_MASK;
    // A zero cluster's offset, if any, must be aligned too; an unallocated
    // one has none.
    if (host & (cluster - 1)) return s;
    s.bytes = std::min(bytes, in_cluster);
    if ((l2e & L2_ZERO) || host == 0) {
        s.kind = Stretch::ZEROS;
        return s;
    }
    s.kind = Stretch::DATA;
    s.fd = fd_;
    s.at = host + (offset & (cluster - 1));
    return s;
}

// qemu's check of a table it reads at open: no larger than its limit, its
// end within what a signed offset holds, cluster-aligned.
bool table_fits(uint64_t offset, uint64_t entries, uint64_t entry, uint64_t limit, uint64_t cluster) {
    if (entries > limit / entry) return false;
    return uint64_t(INT64_MAX) - entries * entry >= offset && (offset & (cluster - 1)) == 0;
}

// The header extensions between the header and the end of the first
// cluster: only the end and the feature names' table are known here.
bool plain_extensions(int fd, uint64_t from, uint64_t end) {
    for (uint64_t at = from; at < end;) {
        uint8_t e[8];
        if (!read_padded(fd, at, e, sizeof e)) return false;
        const uint32_t type = get_be32(e), length = get_be32(e + 4);
        at += 8;
        if (at > end || length > end - at) return false;
        if (type == EXT_END) return true;
        if (type != EXT_FEATURE_NAMES) return false;
        at += (uint64_t(length) + 7) & ~uint64_t(7);
    }
    return true;
}

}   // namespace

std::unique_ptr<FormatMap> qcow2_map(int fd, uint64_t /*file_size*/) {
    uint8_t h[READ_HEADER];
    if (!read_padded(fd, 0, h, sizeof h) || std::memcmp(h, "QFI\xfb", 4) != 0) return nullptr;
    const uint32_t version = get_be32(h + VERSION), cluster_bits = get_be32(h + CLUSTER_BITS);
    if ((version != 2 && version != 3) || cluster_bits < 9 || cluster_bits > 21) return nullptr;
    const uint64_t cluster = uint64_t(1) << cluster_bits;
    uint64_t header_length = V2_HEADER;
    if (version == 3) {
        header_length = get_be32(h + HEADER_LENGTH);
        if (header_length < V3_HEADER || header_length > cluster) return nullptr;
        // Any incompatible feature but the dirty bit, and a compression
        // type other than zlib, are qemu's to judge.
        if (get_be64(h + INCOMPATIBLE) & ~INCOMPATIBLE_DIRTY) return nullptr;
        if (header_length > COMPRESSION_TYPE && h[COMPRESSION_TYPE] != 0) return nullptr;
        if (get_be64(h + AUTOCLEAR) & AUTOCLEAR_DATA_FILE_RAW) return nullptr;
        if (get_be32(h + REFCOUNT_ORDER) > 6) return nullptr;
    }
    if (get_be64(h + BACKING_OFFSET) != 0 || get_be32(h + CRYPT_METHOD) != 0) return nullptr;
    if (get_be32(h + SNAPSHOT_COUNT) != 0) return nullptr;
    const uint32_t refcount_clusters = get_be32(h + REFCOUNT_CLUSTERS);
    const uint64_t refcount_offset = get_be64(h + REFCOUNT_OFFSET);
    const uint64_t snapshot_offset = get_be64(h + SNAPSHOT_OFFSET);
    if (refcount_clusters == 0 ||
        !table_fits(refcount_offset, refcount_clusters, cluster, MAX_REFCOUNT_TABLE_BYTES, cluster) ||
        !table_fits(snapshot_offset, 0, SNAPSHOT_HEADER, SNAPSHOT_HEADER * MAX_SNAPSHOTS, cluster))
        return nullptr;
    const uint64_t l1_offset = get_be64(h + L1_OFFSET), l1_entries = get_be32(h + L1_SIZE);
    if (!table_fits(l1_offset, l1_entries, 8, MAX_L1_BYTES, cluster)) return nullptr;
    // The L1 table must reach the end of the disk.
    const uint64_t size = get_be64(h + SIZE);
    const unsigned l1_shift = 2 * cluster_bits - 3;
    if (size > (uint64_t(1) << 62)) return nullptr;
    const uint64_t needed = (size + (uint64_t(1) << l1_shift) - 1) >> l1_shift;
    if (needed > uint64_t(INT_MAX) || l1_entries < needed) return nullptr;
    if (!plain_extensions(fd, header_length, cluster)) return nullptr;
    // qemu serves whole sectors.
    return std::make_unique<Qcow2Map>(fd, size & ~uint64_t(511), version == 3, cluster_bits, l1_offset,
                                      l1_entries);
}

}   // namespace pc
