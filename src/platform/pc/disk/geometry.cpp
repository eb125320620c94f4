#include "platform/pc/disk/geometry.h"
#include "platform/pc_constants.h"

#include <algorithm>
#include <array>

namespace pc {

namespace {

struct KnownFloppy {
    uint32_t cylinders, heads, sectors;
    uint8_t drive_type;
};

// 160K, 180K and 320K disks were read in 360K drives.
constexpr std::array<KnownFloppy, 8> floppies{{
    {40, 1, 8, 0x01},
    {40, 1, 9, 0x01},
    {40, 2, 8, 0x01},
    {40, 2, 9, 0x01},
    {80, 2, 9, 0x03},
    {80, 2, 15, 0x02},
    {80, 2, 18, 0x04},
    {80, 2, 36, 0x06},
}};

// Partition table of the master boot record.
constexpr size_t mbr_table = 0x1BE;
constexpr size_t mbr_entry_size = 16;
constexpr size_t mbr_entries = 4;
constexpr size_t mbr_signature = 510;
constexpr size_t pe_boot_flag = 0;
constexpr size_t pe_type = 4;
constexpr size_t pe_end_head = 5;
constexpr size_t pe_end_sector = 6;   // bits 0-5; bits 6-7 are cylinder bits

constexpr uint32_t default_heads = 16;
constexpr uint32_t default_sectors = 63;

// Heads and sectors per track as emulators guess them from the partitions'
// end addresses, which lie on a cylinder boundary on a disk partitioned by
// DOS. Only a table that looks like one counts: the signature, boot flags
// of 00h or 80h (a FAT boot sector's code would fail this), one partition
// at least.
std::optional<Chs> geometry_from_partitions(const uint8_t* sector0) {
    if (sector0[mbr_signature] != 0x55 || sector0[mbr_signature + 1] != 0xAA) return std::nullopt;
    uint32_t heads = 0, sectors = 0;
    bool any = false;
    for (size_t i = 0; i < mbr_entries; ++i) {
        const uint8_t* e = sector0 + mbr_table + i * mbr_entry_size;
        if (e[pe_boot_flag] != 0x00 && e[pe_boot_flag] != 0x80) return std::nullopt;
        if (e[pe_type] == 0) continue;
        uint32_t end_sector = e[pe_end_sector] & 0x3F;
        if (end_sector == 0) return std::nullopt;
        any = true;
        heads = std::max<uint32_t>(heads, e[pe_end_head] + 1u);
        sectors = std::max(sectors, end_sector);
    }
    if (!any || heads > max_heads) return std::nullopt;
    return Chs{0, heads, sectors};
}

bool valid_heads_and_sectors(const Chs& g) {
    return g.heads >= 1 && g.heads <= max_heads && g.sectors >= 1 && g.sectors <= max_sectors;
}

}  // namespace

std::optional<FloppyFormat> floppy_format(uint64_t image_bytes) {
    for (const KnownFloppy& f : floppies) {
        if (uint64_t(f.cylinders) * f.heads * f.sectors * SECTOR_SIZE == image_bytes)
            return FloppyFormat{Chs{f.cylinders, f.heads, f.sectors}, f.drive_type};
    }
    return std::nullopt;
}

std::optional<Chs> derive_hard_disk_geometry(uint64_t disk_sectors, const uint8_t* sector0,
                                             std::optional<Chs> vhd) {
    Chs g{0, default_heads, default_sectors};
    uint64_t cylinder_limit = max_cylinders;
    if (vhd && vhd->cylinders >= 1 && valid_heads_and_sectors(*vhd)) {
        g = *vhd;
        cylinder_limit = std::min<uint64_t>(cylinder_limit, vhd->cylinders);
    } else if (sector0) {
        if (auto from_table = geometry_from_partitions(sector0)) g = *from_table;
    }
    uint64_t whole = disk_sectors / (uint64_t(g.heads) * g.sectors);
    g.cylinders = static_cast<uint32_t>(std::min(whole, cylinder_limit));
    if (g.cylinders == 0) return std::nullopt;
    return g;
}

std::optional<std::string> check_hard_disk_geometry(const Chs& chs, uint64_t disk_sectors) {
    auto range = [](const char* what, uint32_t value, uint32_t max) {
        return std::string(what) + " must be 1 to " + std::to_string(max) + ", not " +
               std::to_string(value);
    };
    if (chs.cylinders < 1 || chs.cylinders > max_cylinders) return range("cylinders", chs.cylinders, max_cylinders);
    if (chs.heads < 1 || chs.heads > max_heads) return range("heads", chs.heads, max_heads);
    if (chs.sectors < 1 || chs.sectors > max_sectors) return range("sectors", chs.sectors, max_sectors);
    // A geometry larger than the image would turn reads of its last
    // cylinders into short reads; a smaller one simply leaves the rest unused.
    if (uint64_t(total_sectors(chs)) > disk_sectors)
        return std::to_string(chs.cylinders) + "," + std::to_string(chs.heads) + "," +
               std::to_string(chs.sectors) + " needs " + std::to_string(total_sectors(chs)) +
               " sectors, the image holds " + std::to_string(disk_sectors);
    return std::nullopt;
}

}  // namespace pc
