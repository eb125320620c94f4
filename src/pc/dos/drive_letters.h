// SPDX-License-Identifier: MIT
// The DOS drives of the machine and the letters they get: floppies A: and
// B:, the hard-disk volumes in MS-DOS's order (the first primary partition
// of each disk, then each disk's logical drives, then the other primaries),
// RAM and host drives on the letters they are given, Z: the executable's
// directory when no setting takes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/dos/dos_settings.h"
#include "pc/dos/partition_table.h"
#include "pc/interfaces/block_device.h"
#include "pc/interfaces/file_system.h"

namespace pc {

enum class DriveKind { floppy, hard_disk, ram, host };

struct Drive {
    DriveKind kind = DriveKind::host;
    std::unique_ptr<FileSystem> files;
    std::unique_ptr<BlockDevice> sectors;   // absolute reads; none on a host drive
    uint32_t total_sectors = 0;             // as the partition table tells; 0 unknown
    bool fat32 = false;                     // a FAT32 volume, by its partition type or its BPB
    std::vector<DirName> cwd;               // current directory, from the root
    int bios_drive = -1;                    // the BIOS disk of its volume; -1 for none
};

constexpr int DRIVE_COUNT = 26;

// What DOS made of a hard disk's first sector and its partitions: each
// volume it found and the letter it gave, or an entry it passed over.
struct PartitionSeen {
    uint8_t bios_drive = 0;
    std::string variable;   // KORVELT_HD0
    VolumeExtent extent;
    bool dos = false;   // a volume of DOS's; else an entry DOS passes over
    int letter = -1;    // 0 = A; -1: none
};

struct HardDiskSeen {
    uint8_t bios_drive = 0;
    std::string variable;
    bool read = false;    // its first sector could be read
    bool table = false;   // and holds a partition table that holds up
    bool whole = false;   // or a FAT boot sector: one volume from sector 0
};

struct DriveTable {
    std::array<std::unique_ptr<Drive>, DRIVE_COUNT> drives;
    int current = 0;   // 0 = A
    int boot = 0;
    std::string boot_why;   // why that drive is the boot drive
    std::vector<HardDiskSeen> hard_disks;
    std::vector<PartitionSeen> partitions;
    Drive* get(int n) const { return n >= 0 && n < DRIVE_COUNT ? drives[n].get() : nullptr; }
};

// The reason a request on drive `n` fails for want of the drive, for the
// program's report: "A: there is no such drive", with why the boot drive
// is one that is not there.
void note_missing_drive(const DriveTable& drives, int n);

// How a FAT volume is served over its block device.
using FatOpener = std::unique_ptr<FileSystem> (*)(std::unique_ptr<BlockDevice>);

// A RAM drive's image as two views of one device: the file system's and
// the absolute read's.
struct RamDevices {
    std::unique_ptr<BlockDevice> files;
    std::unique_ptr<BlockDevice> sectors;
};

// A file of a host directory that its drive serves under a DOS name of the
// machine's choosing: the program's own, whose host name need not be one.
struct HostAlias {
    std::string host_name;
    std::string dos_name;   // NAME.EXT
};

// The drives that do not come through the BIOS are built outside DOS's
// room, which reaches no image file and no host directory itself. Each
// opener gives none and the reason (without the variable name) on failure.
struct DriveOpeners {
    std::function<std::optional<RamDevices>(const std::string& path, std::string& error)> ram;
    std::function<std::unique_ptr<FileSystem>(const std::string& path, bool read_only, const HostAlias& alias,
                                              std::string& error)>
        host;
};

// Gives every device of the configuration its letter. Partition tables
// are read through slot 13h. On a bad setting, the line to report.
std::optional<std::string> assign_drives(const DosSettings& config, FatOpener open_fat,
                                         const DriveOpeners& open, DriveTable& out);

}   // namespace pc
