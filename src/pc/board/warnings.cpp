// SPDX-License-Identifier: MIT
#include "pc/board/warnings.h"

#include <cstdio>

#include "pc/dos/dos_level.h"
#include "pc/dos/partition_table.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// Turns the drive table DOS built at boot into lines that tell the user which disks or partitions
// got no drive letter, and which volumes DOS cannot read to their end. machine_warnings goes
// through the hard disks and then the partitions, and out_of_reach checks a lettered volume
// against the disk's size and the BIOS geometry. The other helpers only supply wording. The
// machine must have booted first, and it is only read here.
std::string type_words(uint8_t type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02Xh", unsigned(type));
    return std::string("type ") + hex + " " + partition_type_name(type);
}

std::string entry_words(const VolumeExtent& v) {
    return v.entry ? "partition entry " + std::to_string(v.entry) + ", " + type_words(v.type)
                   : "the volume at sector 0";
}

bool is_fat32(uint8_t type) { return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; }

std::string version(const Config& c) {
    char text[8];
    std::snprintf(text, sizeof text, "%u.%02u", unsigned(c.dos_major), unsigned(c.dos_minor));
    return text;
}

// Why DOS passes over an entry that is in use.
std::string passed_over(const Config& c, uint8_t type) {
    // The version matters only for FAT32 types: type 0Ch under DOS 6.22 gives "DOS 6.22 reads no
    // FAT32", while the two reasons below hold whatever the version.
    if (is_fat32(type) && !dos_level(c.dos_major, c.dos_minor).fat32)
        return "DOS " + version(c) + " reads no FAT32 (KORVELT_DOS=7.10 does)";
    if (is_extended_partition(type)) return "DOS follows the first extended partition alone";
    return "DOS gives letters to FAT12 and FAT16 partitions alone (types 01h, 04h, 06h, 0Eh)";
}

std::string geometry_words(const Chs& g) {
    return std::to_string(g.cylinders) + " x " + std::to_string(g.heads) + " x " + std::to_string(g.sectors);
}

// A volume that runs past the end of the disk, or past the last sector
// DOS's CHS requests can reach under the BIOS geometry.
std::optional<std::string> out_of_reach(const Machine& m, const PartitionSeen& p) {
    const std::optional<Chs> g = m.disks.geometry(p.bios_drive);
    const std::optional<DriveFacts> facts = m.disks.facts(p.bios_drive);
    if (!g || !facts) return std::nullopt;
    const uint64_t disk = facts->bytes / SECTOR_SIZE;
    // One past the volume's last sector, which is why the messages print end - 1. The sum is
    // widened to 64 bits first, since two 32-bit values near their limit would wrap and look in
    // reach.
    const uint64_t end = uint64_t(p.extent.start) + p.extent.sectors;
    const std::string volume = std::string(1, char('A' + p.letter)) + ": (" + entry_words(p.extent) + ")";
    if (end > disk)
        return p.variable + ": " + volume + " ends at sector " + std::to_string(end - 1) +
               ", past the disk's last, " + std::to_string(disk - 1) + ": DOS cannot read what lies beyond";
    // DOS's requests carry ten bits of cylinder. The part of a last
    // cylinder that a geometry cannot address is left to the volume's
    // own layout, as FDISK leaves it.
    // A DOS 7 reads what lies past them by sector number.
    const uint64_t reach = uint64_t(MAX_CYLINDERS) * g->heads * g->sectors;
    // Both limits are exclusive, so a volume ending exactly at reach passes. With 16 heads and 63
    // sectors, reach is 1024 x 16 x 63 = 1032192: sector 1032191 is the last one readable, and the
    // message names 1032192 as the first that is not.
    if (end <= reach || dos_level(m.config.dos_major, m.config.dos_minor).lba) return std::nullopt;
    // A geometry the user set is named as the cause; more heads are suggested only while heads
    // times sectors is below the maximum.
    const bool set = facts->geometry_from == p.variable + "_CHS";
    const std::string remedy =
        set ? p.variable + "_CHS sets that geometry"
        : g->heads * g->sectors < MAX_HEADS * MAX_SECTORS
            ? p.variable + "_CHS can give the disk more heads, which moves every CHS address on it"
            : "no CHS geometry reaches further; a DOS 7, KORVELT_DOS=7.10, reads it by sector number";
    return p.variable + ": " + volume + " reaches sector " + std::to_string(end - 1) +
           ", beyond cylinder 1023 of the BIOS geometry " + geometry_words(*g) +
           ": DOS cannot read it from sector " + std::to_string(reach) + " on (" + remedy + ")";
}

}   // namespace

std::vector<std::string> machine_warnings(const Machine& m) {
    std::vector<std::string> out;
    const DriveTable& drives = m.dos.drives();
    for (const HardDiskSeen& hd : drives.hard_disks) {
        if (!hd.read)
            out.push_back(hd.variable +
                          ": its first sector cannot be read: DOS gives the disk no drive letter");
        else if (!hd.table && !hd.whole)
            out.push_back(hd.variable +
                          ": its first sector holds neither a partition table that holds up nor a FAT boot "
                          "sector: DOS gives the disk no drive letter");
    }
    for (const PartitionSeen& p : drives.partitions) {
        // The order matters: passed_over explains a type DOS rejects, so a negative letter after
        // it can only mean the letters ran out, and out_of_reach builds the drive's name from a
        // letter that must not be negative.
        if (!p.dos)
            out.push_back(p.variable + ": " + entry_words(p.extent) +
                          ", gets no drive letter: " + passed_over(m.config, p.extent.type));
        else if (p.letter < 0)
            out.push_back(p.variable + ": " + entry_words(p.extent) +
                          ", gets no drive letter: the letters are used up");
        else if (auto far = out_of_reach(m, p))
            out.push_back(*far);
    }
    return out;
}

}   // namespace pc
