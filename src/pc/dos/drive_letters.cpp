// SPDX-License-Identifier: MIT
#include "pc/dos/drive_letters.h"

#include "pc/common/reasons.h"
#include "pc/dos/block_driver.h"
#include "pc/dos/partition_table.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

struct HardDisk {
    std::shared_ptr<BlockDriver> disk;
    std::string variable;
    DiskVolumes volumes;
    HardDiskSeen seen;
};

class Letters {
public:
    explicit Letters(DriveTable& table) : table_(table) {}

    bool taken(int n) const { return table_.drives[n] != nullptr; }
    const std::string& holder(int n) const { return holders_[n]; }

    void put(int n, std::unique_ptr<Drive> drive, const std::string& variable) {
        table_.drives[n] = std::move(drive);
        holders_[n] = variable;
    }

    // The next free letter from C: on, or none when the alphabet is used up.
    std::optional<int> next_disk_letter() {
        while (next_ < DRIVE_COUNT && taken(next_)) ++next_;
        if (next_ >= DRIVE_COUNT) return std::nullopt;
        return next_++;
    }

private:
    DriveTable& table_;
    std::array<std::string, DRIVE_COUNT> holders_;
    int next_ = 2;
};

std::unique_ptr<Drive> bios_drive(DriveKind kind, const std::shared_ptr<BlockDriver>& disk,
                                  const VolumeExtent& extent, uint32_t device_sectors, FatOpener open_fat,
                                  bool by_number = false) {
    auto d = std::make_unique<Drive>();
    d->kind = kind;
    d->bios_drive = disk->drive();
    d->files = open_fat(std::make_unique<BiosBlockDevice>(disk, extent.start, device_sectors, by_number));
    d->sectors = std::make_unique<BiosBlockDevice>(disk, extent.start, device_sectors, by_number);
    d->total_sectors = extent.sectors;
    return d;
}

// A DOS 7 asks the BIOS for its extensions and then reads a disk's
// extended boot records by sector number where the chain is of the LBA
// type or lies past what cylinder, head and sector reach, as FreeDOS
// and MS-DOS 7.10 do; every older DOS by cylinder, head and sector.
HardDisk read_hard_disk(uint8_t drive, const Chs& geometry, const std::string& variable,
                        const DosLevel& dos) {
    const bool extensions = dos.lba && bios_has_extensions(drive);
    HardDisk hd{std::make_shared<BlockDriver>(drive, geometry, extensions), variable, {}, {drive, variable}};
    BiosBlockDevice whole(hd.disk, 0, 0), by_number(hd.disk, 0, 0, true);
    uint8_t sector0[SECTOR_SIZE];
    // A disk whose first sector cannot be read has no volumes DOS can find.
    if (whole.read(0, 1, sector0) != 0) return hd;
    const uint8_t* extended = valid_partition_table(sector0) ? first_extended_entry(sector0) : nullptr;
    const bool lba_chain = extended && is_lba_partition(extended[PART_TYPE]);
    const uint64_t reach = hd.disk->chs_reach();
    hd.volumes = find_disk_volumes(
        sector0,
        [&](uint32_t lba, uint8_t* buffer) {
            return (lba_chain || lba >= reach ? by_number : whole).read(lba, 1, buffer);
        },
        dos);
    hd.seen.read = true;
    hd.seen.table = hd.volumes.table;
    hd.seen.whole = !hd.volumes.table && !hd.volumes.primaries.empty();
    return hd;
}

// A DOS 7 reads a volume by sector number when its type says so, when it
// is a logical drive of an extended partition of the LBA type, or when it
// ends past what cylinder, head and sector reach (FreeDOS; MS-DOS 7.10
// could not reach that volume at all).
bool read_by_number(const HardDisk& hd, const VolumeExtent& v) {
    if (!hd.disk->extensions()) return false;
    const uint64_t sectors = v.sectors ? v.sectors : 1;
    return is_lba_partition(v.type) || v.lba_extended || v.start + sectors > hd.disk->chs_reach();
}

// What is wrong with giving `letter` to the device of `variable`, if anything.
std::optional<std::string> refuse_letter(const Letters& letters, char letter, const std::string& variable) {
    if (letter < 'A' || letter > 'Z') return variable + ": not a drive letter A to Z";
    int n = letter - 'A';
    if (letters.taken(n))
        return variable + ": two devices on one letter " + letter + ": (" + letters.holder(n) + " too)";
    return std::nullopt;
}

}   // namespace

void note_missing_drive(const DriveTable& drives, int n) {
    std::string line = std::string(1, char('A' + n)) + ": there is no such drive";
    if (n == drives.boot && !drives.boot_why.empty()) line += " (the boot drive: " + drives.boot_why + ")";
    reasons().note(line);
}

std::optional<std::string> assign_drives(const DosSettings& config, FatOpener open_fat,
                                         const DriveOpeners& open, DriveTable& out) {
    Letters letters(out);

    for (size_t i = 0; i < config.floppies.size(); ++i) {
        if (!config.floppies[i]) continue;
        auto disk = std::make_shared<BlockDriver>(uint8_t(i), bios_drive_geometry(uint8_t(i)));
        letters.put(int(i), bios_drive(DriveKind::floppy, disk, {0, 0}, 0, open_fat),
                    "KORVELT_FD" + std::to_string(i));
    }

    const DosLevel dos = dos_level(config.dos_major, config.dos_minor);
    std::vector<HardDisk> disks;
    for (size_t i = 0; i < config.hard_disks.size(); ++i) {
        if (!config.hard_disks[i]) continue;
        uint8_t drive = uint8_t(FIRST_HARD_DISK + i);
        // A disk the BIOS does not describe is not one DOS can use.
        auto geometry = bios_drive_geometry(drive);
        if (!geometry) continue;
        disks.push_back(read_hard_disk(drive, *geometry, "KORVELT_HD" + std::to_string(i), dos));
    }
    auto give = [&](const HardDisk& hd, const VolumeExtent& v) {
        auto n = letters.next_disk_letter();
        out.partitions.push_back({hd.disk->drive(), hd.variable, v, true, n ? *n : -1});
        if (!n) return;
        // A partition's size bounds its device; a disk without a partition
        // table leaves the size to the volume's own BPB.
        uint32_t device_sectors = v.start == 0 ? 0 : v.sectors;
        auto d =
            bios_drive(DriveKind::hard_disk, hd.disk, v, device_sectors, open_fat, read_by_number(hd, v));
        // DOS 7.10 knows a FAT32 volume by its type, or by the BPB it reads
        // at boot; a BPB that does not hold up leaves it to the type.
        d->fat32 = dos.fat32 && (is_fat32_partition(v.type) || d->files->is_fat32());
        letters.put(*n, std::move(d), hd.variable);
    };
    for (const HardDisk& hd : disks)
        if (!hd.volumes.primaries.empty()) give(hd, hd.volumes.primaries.front());
    for (const HardDisk& hd : disks)
        for (const VolumeExtent& v : hd.volumes.logicals) give(hd, v);
    for (const HardDisk& hd : disks)
        for (size_t i = 1; i < hd.volumes.primaries.size(); ++i) give(hd, hd.volumes.primaries[i]);
    for (const HardDisk& hd : disks) {
        out.hard_disks.push_back(hd.seen);
        for (const VolumeExtent& v : hd.volumes.passed_over)
            out.partitions.push_back({hd.disk->drive(), hd.variable, v, false, -1});
    }

    for (const auto& [letter, path] : config.ram_drives) {
        std::string variable = std::string("KORVELT_RAMDRIVE_") + letter;
        if (auto refused = refuse_letter(letters, letter, variable)) return refused;
        std::string error;
        std::optional<RamDevices> devices = open.ram(path, error);
        if (!devices) return variable + ": " + error;
        auto d = std::make_unique<Drive>();
        d->kind = DriveKind::ram;
        d->files = open_fat(std::move(devices->files));
        d->sectors = std::move(devices->sectors);
        d->total_sectors = d->sectors->sector_count();
        letters.put(letter - 'A', std::move(d), variable);
    }

    for (const auto& [letter, path] : config.host_drives) {
        std::string variable = std::string("KORVELT_DRIVE_") + letter;
        if (auto refused = refuse_letter(letters, letter, variable)) return refused;
        std::string error;
        auto d = std::make_unique<Drive>();
        d->kind = DriveKind::host;
        d->files = open.host(path, false, HostAlias{}, error);
        if (!d->files) return variable + ": " + error;
        letters.put(letter - 'A', std::move(d), variable);
    }

    // The program's own directory, read-only, as a network drive would be;
    // the program's file there under the DOS name its path gives.
    constexpr int DRIVE_Z = 'Z' - 'A';
    if (!letters.taken(DRIVE_Z) && !config.exe_dir.empty()) {
        std::string error;
        auto d = std::make_unique<Drive>();
        d->kind = DriveKind::host;
        d->files = open.host(config.exe_dir, true, HostAlias{config.exe_name, config.exe_dos_name}, error);
        if (d->files) letters.put(DRIVE_Z, std::move(d), "the program's directory");
    }
    return std::nullopt;
}

}   // namespace pc
