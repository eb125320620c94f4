#include "platform/pc/disk/geometry.h"
#include "platform/pc_constants.h"

#include <algorithm>

namespace pc {

namespace {

constexpr uint32_t DEFAULT_HEADS = 16;
constexpr uint32_t DEFAULT_SECTORS = 63;

// Heads and sectors per track as emulators guess them from the partitions'
// end addresses, which lie on a cylinder boundary on a disk partitioned by
// DOS. Only a table that looks like one counts: the signature, boot flags
// of 00h or 80h (a FAT boot sector's code would fail this), one partition
// at least.
std::optional<Chs> geometry_from_partitions(const uint8_t* sector0) {
    if (sector0[MBR_SIGNATURE] != 0x55 || sector0[MBR_SIGNATURE + 1] != 0xAA) return std::nullopt;
    uint32_t heads = 0, sectors = 0;
    bool any = false;
    for (size_t i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = sector0 + MBR_TABLE + i * MBR_ENTRY_SIZE;
        if (e[PART_BOOT_FLAG] != 0x00 && e[PART_BOOT_FLAG] != 0x80) return std::nullopt;
        if (e[PART_TYPE] == 0) continue;
        uint32_t end_sector = e[PART_END_SECTOR] & 0x3F;
        if (end_sector == 0) return std::nullopt;
        any = true;
        heads = std::max<uint32_t>(heads, e[PART_END_HEAD] + 1u);
        sectors = std::max(sectors, end_sector);
    }
    if (!any || heads > MAX_HEADS) return std::nullopt;
    return Chs{0, heads, sectors};
}

bool valid_heads_and_sectors(const Chs& g) {
    return g.heads >= 1 && g.heads <= MAX_HEADS && g.sectors >= 1 && g.sectors <= MAX_SECTORS;
}

}   // namespace

std::optional<Chs> derive_hard_disk_geometry(uint64_t disk_sectors, const uint8_t* sector0,
                                             std::optional<Chs> vhd) {
    Chs g{0, DEFAULT_HEADS, DEFAULT_SECTORS};
    uint64_t cylinder_limit = MAX_CYLINDERS;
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
        return std::string(what) + " must be 1 to " + std::to_string(max) + ", not " + std::to_string(value);
    };
    if (chs.cylinders < 1 || chs.cylinders > MAX_CYLINDERS)
        return range("cylinders", chs.cylinders, MAX_CYLINDERS);
    if (chs.heads < 1 || chs.heads > MAX_HEADS) return range("heads", chs.heads, MAX_HEADS);
    if (chs.sectors < 1 || chs.sectors > MAX_SECTORS) return range("sectors", chs.sectors, MAX_SECTORS);
    // A geometry larger than the image would turn reads of its last
    // cylinders into short reads; a smaller one simply leaves the rest unused.
    if (uint64_t(total_sectors(chs)) > disk_sectors)
        return std::to_string(chs.cylinders) + "," + std::to_string(chs.heads) + "," +
               std::to_string(chs.sectors) + " needs " + std::to_string(total_sectors(chs)) +
               " sectors, the image holds " + std::to_string(disk_sectors);
    return std::nullopt;
}

}   // namespace pc
