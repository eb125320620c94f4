// SPDX-License-Identifier: MIT
#include "pc/disk/geometry.h"
#include "platform/pc_constants.h"

#include <algorithm>

namespace pc {

namespace {

// The IDE disk's geometry: 16 heads and 63 sectors unless a partition
// table says otherwise, cylinders as many as its 14 bits of them reach.
constexpr uint32_t IDE_HEADS = 16;
constexpr uint32_t IDE_SECTORS = 63;
constexpr uint32_t IDE_MIN_CYLINDERS = 2;
constexpr uint32_t IDE_MAX_CYLINDERS = 16383;
// The most a geometry given to the IDE disk may have.
constexpr uint32_t GIVEN_MAX_CYLINDERS = 65535;
constexpr uint32_t GIVEN_MAX_SECTORS = 255;
// The large translation doubles heads while it halves cylinders, so it
// serves drives of up to 8192 cylinders of 16 heads.
constexpr uint64_t LARGE_MAX_TRACKS = 131072;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The geometry a partition table implies, read the way emulators read it:
// the first entry with sectors and an end head other than 0 is taken to end
// on the last sector of a cylinder. Boot flag, type and start are not
// looked at, nor is an extended partition's chain. An entry whose end does
// not give 1 to 16383 whole cylinders is passed over.
std::optional<Chs> partition_guess(uint64_t disk_sectors, const uint8_t* sector0) {
    if (!sector0 || sector0[MBR_SIGNATURE] != 0x55 || sector0[MBR_SIGNATURE + 1] != 0xAA) return std::nullopt;
    for (size_t i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = sector0 + MBR_TABLE + i * MBR_ENTRY_SIZE;
        if (le32(e + PART_SECTORS) == 0 || e[PART_END_HEAD] == 0) continue;
        const uint32_t heads = e[PART_END_HEAD] + 1u;
        const uint32_t sectors = e[PART_END_SECTOR] & 0x3Fu;
        if (sectors == 0) continue;
        const uint64_t cylinders = disk_sectors / (heads * sectors);
        if (cylinders < 1 || cylinders > IDE_MAX_CYLINDERS) continue;
        return Chs{uint32_t(cylinders), heads, sectors};
    }
    return std::nullopt;
}

Chs size_guess(uint64_t disk_sectors) {
    uint64_t cylinders = disk_sectors / (IDE_HEADS * IDE_SECTORS);
    cylinders = std::clamp<uint64_t>(cylinders, IDE_MIN_CYLINDERS, IDE_MAX_CYLINDERS);
    return Chs{uint32_t(cylinders), IDE_HEADS, IDE_SECTORS};
}

bool fits_int13(const Chs& g) {
    return g.cylinders <= MAX_CYLINDERS && g.heads <= IDE_HEADS && g.sectors <= MAX_SECTORS;
}

bool ide_takes(const Chs& g) {
    return g.cylinders >= 1 && g.cylinders <= GIVEN_MAX_CYLINDERS && g.heads >= 1 && g.heads <= IDE_HEADS &&
           g.sectors >= 1 && g.sectors <= GIVEN_MAX_SECTORS;
}

// The drive's own geometry and the translation the BIOS is told to use.
// The format's geometry counts as one set on the IDE disk: translated only
// where INT 13h cannot address it. A partition guess of more than 16 heads
// was written through a translating BIOS, so the drive keeps the size's
// geometry and the BIOS translates; one of up to 16 heads is taken as the
// drive's own, untranslated.
void choose_drive_geometry(uint64_t disk_sectors, const uint8_t* sector0, std::optional<Chs> format_geometry,
                           BiosGeometry& g) {
    if (format_geometry && ide_takes(*format_geometry)) {
        g.drive = *format_geometry;
        g.translation = fits_int13(g.drive) ? Translation::none : Translation::lba;
    } else if (auto guess = partition_guess(disk_sectors, sector0); guess && guess->heads <= IDE_HEADS) {
        g.drive = *guess;
        g.translation = Translation::none;
    } else if (guess) {
        g.drive = size_guess(disk_sectors);
        g.translation = uint64_t(g.drive.cylinders) * g.drive.heads <= LARGE_MAX_TRACKS ? Translation::large
                                                                                        : Translation::lba;
    } else {
        g.drive = size_guess(disk_sectors);
        g.translation = fits_int13(g.drive) ? Translation::none : Translation::lba;
    }
}

Chs translate(const Chs& drive, Translation translation, uint64_t disk_sectors) {
    Chs l = drive;
    switch (translation) {
        case Translation::none: break;
        case Translation::large:
            while (l.cylinders > MAX_CYLINDERS) {
                l.cylinders >>= 1;
                l.heads <<= 1;
                if (l.heads > 127) break;   // 256 heads would not fit DH
            }
            break;
        case Translation::lba: {
            // The size alone decides: 63 sectors, and the fewest heads of
            // 16, 32, 64, 128 or 255 that keep the cylinders to 1024.
            l.sectors = MAX_SECTORS;
            if (disk_sectors > uint64_t(MAX_CYLINDERS) * MAX_HEADS * MAX_SECTORS) {
                l.heads = MAX_HEADS;
                l.cylinders = MAX_CYLINDERS;
                break;
            }
            const uint32_t tracks = uint32_t(disk_sectors) / MAX_SECTORS;
            const uint32_t need = tracks / MAX_CYLINDERS;
            l.heads = need > 128 ? 255 : need > 64 ? 128 : need > 32 ? 64 : need > 16 ? 32 : 16;
            l.cylinders = tracks / l.heads;
            break;
        }
    }
    l.cylinders = std::min(l.cylinders, MAX_CYLINDERS);
    return l;
}

}   // namespace

std::optional<BiosGeometry> hard_disk_bios_geometry(uint64_t disk_sectors, const uint8_t* sector0,
                                                    std::optional<Chs> format_geometry) {
    BiosGeometry g;
    choose_drive_geometry(disk_sectors, sector0, format_geometry, g);
    g.logical = translate(g.drive, g.translation, disk_sectors);
    if (g.logical.cylinders == 0 || disk_sectors < uint64_t(g.logical.heads) * g.logical.sectors)
        return std::nullopt;
    // A BIOS that keeps back the only cylinder would report a count that
    // wraps round to 1024; this one reports the one cylinder there is.
    g.reported = g.logical;
    if (g.reported.cylinders > 1) --g.reported.cylinders;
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
