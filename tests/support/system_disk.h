// SPDX-License-Identifier: MIT
// DOS start-up disks for the end-to-end runs of korvelt: a hard disk with
// one FAT16 partition, or a floppy, holding the system files, a shell and
// the program's own file, built with mkfs.fat, sfdisk and mtools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record/check_record.h"
#include "support/images.h"
#include "support/run_program.h"
#include "support/test_dirs.h"

namespace test {

// Every tool the disks and their checks need.
#define REQUIRE_DISK_TOOLS() \
    REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mattrib", "mlabel", "mdir", "fsck.fat")

struct DiskFile {
    std::string name;   // in the root directory, e.g. "IO.SYS"
    std::string contents;
    std::vector<std::string> attribs;   // mattrib options, e.g. {"+h", "+s", "+r"}
};

// IO.SYS, MSDOS.SYS (hidden, system, read-only), COMMAND.COM, KORVELT.EXE.
std::vector<DiskFile> ms_dos_files();
// The same with IBMBIO.COM and IBMDOS.COM.
std::vector<DiskFile> pc_dos_files();
// Windows 98's: IO.SYS over 64 KiB (DOS and the loader of Windows in one),
// MSDOS.SYS a text of settings, COMMAND.COM, KORVELT.EXE.
std::vector<DiskFile> windows98_files();
// FreeDOS's: KERNEL.SYS alone, then the shell and the program.
std::vector<DiskFile> freedos_files();

// The 11-byte directory names a DOS boot sector carries.
extern const char* const ms_boot_names;       // "IO      SYSMSDOS   SYS"
extern const char* const ibm_boot_names;      // "IBMBIO  COMIBMDOS  COM"
extern const char* const freedos_boot_name;   // "KERNEL  SYS"

struct SystemDisk {
    std::string image;
    Volume volume;   // the DOS volume: offset 63 on a hard disk, 0 on a floppy

    // The machine with this disk: hard disk 0 or floppy 0, the program as
    // C:\KORVELT.EXE (A: on a floppy), a pinned clock.
    Env env() const;
    // The machine's line before a write error when the image's permission
    // bits grant no write.
    std::string write_protected() const;
    bool floppy = false;
};

// The machine's line at start for a hard disk whose first sector gives DOS
// no volume: a master boot record lost or overwritten.
std::string no_volume(const std::string& setting = "KORVELT_HD0");

// env with the settings of `more` added or replaced.
Env with(Env env, const Env& more);

// The error stream of a run that ends after the alerts in `messages`.
std::string alerted(const std::string& messages);

// What the emergency scan writes first, for that geometry.
std::string scan_banner(unsigned cylinders, unsigned heads, unsigned sectors);
// Its error stream when it writes both sectors back after two yeses.
extern const std::string SCAN_RESTORED;
// The error stream of a test that found the changes in `rows`: the rows,
// the summary and the pause.
std::string changes_found(const std::vector<std::string>& rows);

// 16 heads, 63 sectors a track, partition of type 6 from sector 63 to the
// end. `boot_names` go into the boot code of the volume's boot sector.
SystemDisk make_hard_disk(const std::string& path, const std::vector<DiskFile>& files = ms_dos_files(),
                          const std::string& boot_names = ms_boot_names, unsigned cylinders = 20);
// A disk partitioned the ordinary Linux way: a blank image of `bytes`,
// `echo 'start=2048, type=6' | sfdisk`, one FAT16 volume over the partition.
SystemDisk make_sfdisk_hard_disk(const std::string& path, uint64_t bytes,
                                 const std::vector<DiskFile>& files = ms_dos_files());
// A FAT16 volume of about `sectors` sectors from `start` of a partitioned
// image, with the files and boot names as above.
SystemDisk make_system_volume(const std::string& image, uint64_t start, uint64_t sectors,
                              const std::vector<DiskFile>& files = ms_dos_files(),
                              const std::string& boot_names = ms_boot_names);
// A Windows 98 style disk as one makes it by hand: a blank image of
// `bytes`, one partition of type 0Ch from `start` to the end by sfdisk,
// `mkfs.fat -F 32` over it, the files copied with mtools, the system
// files' names in the boot sector and its backup.
SystemDisk make_fat32_hard_disk(const std::string& path, uint64_t bytes, uint64_t start,
                                const std::vector<DiskFile>& files = windows98_files());
SystemDisk make_floppy_disk(const std::string& path, const std::vector<DiskFile>& files = ms_dos_files(),
                            const std::string& boot_names = ms_boot_names);

// Puts bytes into the boot code of the volume's boot sector, where DOS
// keeps the names of its system files.
void write_boot_names(const Volume& v, const std::string& names);

std::vector<uint8_t> read_sector(const std::string& image, uint64_t lba);
void write_sector(const std::string& image, uint64_t lba, const std::vector<uint8_t>& bytes);
// Inverts one byte of a sector, as a virus or a stray write would change it.
void flip_byte(const std::string& image, uint64_t lba, size_t at);
// All sectors of an image.
std::vector<std::vector<uint8_t>> all_sectors(const std::string& image);
// The sectors of an image that hold anything but zeros, by number. Only the
// file's data is read, not its holes: a sparse disk of hundreds of MB is
// taken in a moment.
using SectorMap = std::map<uint64_t, std::vector<uint8_t>>;
SectorMap nonzero_sectors(const std::string& image);

// Makes `sector` a partition table of one partition of `type` from `start`.
void put_partition(uint8_t* sector, uint8_t type, uint32_t start, uint32_t sectors);

// A checksum file as the record it holds; a shorter file is completed with zeros.
check_record record_of(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes_of(const check_record& rec);

// The first sector of a root-directory file's data, counted from the
// start of the image: where a fault makes its contents unreadable.
uint64_t first_data_sector(const Volume& v, const std::string& name);
// Where byte `offset` of a root-directory file lies in the image, in bytes,
// following the file's cluster chain in the first FAT.
uint64_t file_byte_offset(const Volume& v, const std::string& name, uint64_t offset);
// Ends a root-directory file's cluster chain after its first cluster, in
// every FAT: a file shorter on the disk than its entry says.
void cut_chain(const Volume& v, const std::string& name);

// A checksum record written straight onto a disk, as the emergency scan
// finds one: drive C, its boot record captured at head 1, sector 1.
struct Placed {
    uint64_t lba;
    uint32_t stamp;
    uint8_t marker;   // fills the record's boot record; its master boot record is marker + 1
    uint8_t bios_drive = 0x80;
};
check_record raw_record(const Placed& p);

// `count` sectors of `bytes` written from sector `lba` on.
void put_sectors(const std::string& image, uint64_t lba, const uint8_t* bytes, size_t count);

// A ddrescue mapfile in which only the sectors [first, end) were not rescued.
std::string bad_sectors_map(uint64_t first, uint64_t end, uint64_t total);

// The file's bytes as mtools reads them from the volume.
std::vector<uint8_t> read_dos_file(const Volume& v, const std::string& dos_path);

// The machine most end-to-end tests start from: make_hard_disk's disk, in
// a directory of the test's own.
class HardDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
    }
    TempDir dir;
    SystemDisk disk;
};

// The same disk with its checksum file installed (korvelt -i).
class InstalledDiskTest : public HardDiskTest {
protected:
    void SetUp() override {
        HardDiskTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        RunResult r = run_program({"-i"}, disk.env());
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

}   // namespace test
