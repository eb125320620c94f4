// SPDX-License-Identifier: MIT
// A boot record goes back only where its volume starts. Under another
// geometry, or after the partition table is lost, the recorded cylinder,
// head and sector name another sector, often inside a FAT or a file: the
// repair then writes nothing there and says why, and once the disk is as
// at install again it writes the boot record to its place.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/repair_texts.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

using Sectors = SectorMap;

std::string mbr_question(const std::string& file, char drive) {
    return "\nWrite master boot record from file " + file + "\nback to drive " + drive +
           " (hard disk 0)?  y/n > \n\n";
}
std::string boot_question(const std::string& file, char drive) {
    return "\nWrite boot record from file " + file + "\nback to drive " + drive + "?  y/n > \n\n";
}
const std::string RESCUE_MBR = "\n\nPut master boot record back in place?  y/n > \n\n";
const std::string RESCUE_BOOT = "\nPut boot record back in place?  y/n > \n\n";

std::string not_in_place(char drive) {
    return alerted(std::string("!! Boot record of disk ") + drive +
                   " not written: its recorded place no longer matches\n"
                   "   the disk (geometry or partition table changed since install).\n"
                   "   Restore the master boot record and run again, or install again.\n\a");
}

// Sectors of `now` that differ from `before`, by number; a sector missing
// from either holds zeros.
std::vector<uint64_t> changed(const Sectors& before, const Sectors& now) {
    std::vector<uint64_t> out;
    for (const auto& [n, bytes] : before)
        if (auto it = now.find(n); it == now.end() || it->second != bytes) out.push_back(n);
    for (const auto& [n, bytes] : now)
        if (!before.count(n)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// The emergency scan's dots, one a cylinder, with the '*' of the record at
// `record_at` in the cylinder whose track holds its last sector.
std::string scan_progress(unsigned cylinders, unsigned heads, uint64_t record_at) {
    const uint64_t track = (record_at + RECORD_SECTORS - 1) / 63;
    return std::string(cylinders, '.').insert(size_t(track / heads), "*");
}

// A disk of 65 cylinders of 255 heads and 63 sectors (1,044,225 sectors),
// partitioned by sfdisk with 255 heads: C: from sector 63, and D:, a logical
// drive in the extended partition from sector 32,256. More than 1024
// cylinders of 16 heads, it is translated by the BIOS: with its partition
// table as a disk written through a translating BIOS (large translation:
// 517 cylinders of 32 heads), without one by its size alone (LBA-assisted
// translation: 1024 cylinders of 16 heads). With the table, D:'s boot record
// is at cylinder 16, head 1, sector 1. D: holds the system; its checksum
// file is on D: and on host drive H:.
class LostPartitionTable : public ::testing::Test {
protected:
    static constexpr unsigned CYLINDER = 255 * 63, VOLUME = 2 * CYLINDER - 63;
    static constexpr unsigned EXTENDED = 16 * 32 * 63, D_START = EXTENDED + 63;

    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        image = dir.file("hd.img");
        make_partitioned_disk(
            image, 65, 255, 63,
            "start=63, size=" + std::to_string(VOLUME) + ", type=6\nstart=" + std::to_string(EXTENDED) +
                ", size=" + std::to_string(VOLUME + 63) + ", type=5\nstart=" + std::to_string(D_START) +
                ", size=" + std::to_string(VOLUME) + ", type=6\n");
        ASSERT_EQ(read_sector(image, EXTENDED)[0x1FE], 0x55) << "no extended boot record where expected";
        make_system_volume(image, 63, VOLUME, {{"DATA.BIN", std::string(200000, 'c'), {}}}, "");
        d = make_system_volume(image, D_START, VOLUME);
        env = {{"KORVELT_HD0", image},
               {"KORVELT_DRIVE_H", host.path()},
               {"COMSPEC", "D:\\COMMAND.COM"},
               {"KORVELT_SELF", "D:\\KORVELT.EXE"},
               {"KORVELT_CLOCK", "2024-05-06 07:08:10"}};
        ASSERT_EQ(run_program({"-i", "D:\\KORVELT.DAT", "D"}, env).status, 0);
        ASSERT_EQ(run_program({"-i", "H:\\D.DAT", "D"}, env).status, 0);
        check_record rec = record_of(read_bytes(host.file("D.DAT")));
        ASSERT_EQ(rec.bios_cyl, 16);
        ASSERT_EQ(rec.bios_head, 1);
        ASSERT_EQ(rec.bios_sect, 1);
        installed = nonzero_sectors(image);

        // The boot record damaged, and the master boot record lost.
        flip_byte(image, D_START, 0x100);
        write_sector(image, 0, std::vector<uint8_t>(512, 0));
        damaged = nonzero_sectors(image);
    }

    // What the disk should hold once the master boot record is back.
    Sectors mbr_back() const {
        Sectors s = damaged;
        s[0] = installed.at(0);
        return s;
    }

    TempDir dir, host;
    std::string image;
    SystemDisk d;
    Env env;
    Sectors installed, damaged;
};

TEST_F(LostPartitionTable, EmergencyRepairWritesTheBootRecordOnlyOnceTheTableIsBack) {
    // With no partition table to go by, the BIOS gives the disk fewer heads
    // than at install (16 instead of 32: cylinder 16, head 1, sector 1 is
    // then sector 16,191, inside C:) for the whole run.
    RunResult first = run_program({"-e"}, env, "yy");
    const uint64_t record_at = first_data_sector(d.volume, "KORVELT.DAT");
    EXPECT_EQ(first.out, scan_banner(1023, 16, 63) + scan_progress(1023, 16, record_at));
    EXPECT_EQ(first.err, no_volume() + RESCUE_MBR + MBR_WRITTEN + RESCUE_BOOT + not_in_place('D'));
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(changed(mbr_back(), nonzero_sectors(image)), std::vector<uint64_t>{});

    RunResult second = run_program({"-e"}, env, "ny");
    EXPECT_EQ(second.out, scan_banner(516, 32, 63) + scan_progress(516, 32, record_at));
    EXPECT_EQ(second.err, RESCUE_MBR + NO_WRITE + RESCUE_BOOT + BOOT_WRITTEN + REBOOT);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(changed(installed, nonzero_sectors(image)), std::vector<uint64_t>{});
    EXPECT_EQ(run_program({"-t", "D:\\KORVELT.DAT", "D"}, env).out, "KORVELT test: everything looks fine!\n");
}

TEST_F(LostPartitionTable, RepairFromAHostCopyWaitsForTheTableToo) {
    const std::string file = "H:\\D.DAT";
    RunResult first = run_program({"-r", file, "D"}, env, "yy");
    EXPECT_EQ(first.err, no_volume() + mbr_question(file, 'D') + MBR_WRITTEN + boot_question(file, 'D') +
                             not_in_place('D'));
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(changed(mbr_back(), nonzero_sectors(image)), std::vector<uint64_t>{});

    // Declining the master boot record leaves no table to find D: in.
    write_sector(image, 0, std::vector<uint8_t>(512, 0));
    RunResult declined = run_program({"-r", file, "D"}, env, "ny");
    EXPECT_EQ(declined.err, no_volume() + mbr_question(file, 'D') + NO_WRITE + boot_question(file, 'D') +
                                not_in_place('D'));
    EXPECT_EQ(declined.status, 1);
    EXPECT_EQ(changed(damaged, nonzero_sectors(image)), std::vector<uint64_t>{});

    write_sector(image, 0, installed.at(0));
    RunResult second = run_program({"-r", file, "D"}, env, "ny");
    EXPECT_EQ(second.err,
              mbr_question(file, 'D') + NO_WRITE + boot_question(file, 'D') + BOOT_WRITTEN + REBOOT);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(changed(installed, nonzero_sectors(image)), std::vector<uint64_t>{});
}

// A record whose location bytes were changed and sealed again: nothing is
// written to the master boot record's sector, into C:'s FAT or into D:'s
// data, nor to a place outside the disk or on another drive.
TEST_F(LostPartitionTable, ResealedLocationIsNotWrittenTo) {
    write_sector(image, 0, installed.at(0));
    const check_record good = record_of(read_bytes(host.file("D.DAT")));
    struct Place {
        const char* what;
        uint8_t drive;
        uint16_t cylinder;
        uint8_t head, sector;
    } places[] = {
        {"the master boot record", 0x80, 0, 0, 1},
        {"C:'s first FAT", 0x80, 0, 1, 2},
        {"D:'s data area", 0x80, 16, 9, 1},
        {"the extended boot record", 0x80, 16, 0, 1},
        {"beyond the last cylinder", 0x80, 517, 1, 1},
        {"sector 0 of a track", 0x80, 16, 1, 0},
        {"a floppy drive", 0x00, 16, 1, 1},
        {"a second hard disk", 0x81, 16, 1, 1},
    };
    const Sectors before = nonzero_sectors(image);
    for (const Place& p : places) {
        SCOPED_TRACE(p.what);
        check_record rec = good;
        rec.bios_drive = p.drive;
        rec.bios_cyl = uint8_t(p.cylinder);
        rec.bios_head = p.head;
        rec.bios_sect = uint8_t((p.cylinder >> 2 & 0xC0) | p.sector);
        seal_record(&rec);
        write_bytes(host.file("X.DAT"), bytes_of(rec));
        // No master boot record question for a floppy.
        RunResult r = run_program({"-r", "H:\\X.DAT", "D"}, env, p.drive & 0x80 ? "ny" : "y");
        std::string mbr_step;
        if (p.drive & 0x80)
            mbr_step = "\nWrite master boot record from file H:\\X.DAT\nback to drive D (hard disk " +
                       std::to_string(p.drive & 0x0F) + ")?  y/n > \n\n" + NO_WRITE;
        EXPECT_EQ(r.err, mbr_step + boot_question("H:\\X.DAT", 'D') + not_in_place('D'));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(changed(before, nonzero_sectors(image)), std::vector<uint64_t>{});
    }
}

// One FAT16 partition from sector 63 of a disk of 40,936 sectors, the
// size of 602 cylinders of 4 heads and 17 sectors, which QEMU gives a
// fixed VHD of that size. There sector 63 is cylinder 0, head 3, sector 13.
class OtherGeometry : public ::testing::Test {
protected:
    static constexpr unsigned SECTORS = 602 * 4 * 17;
    const std::string file = "C:\\KORVELT.DAT";

    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        image = dir.file("hd.img");
        make_partitioned_disk(image, 602, 4, 17,
                              "start=63, size=" + std::to_string(SECTORS - 63) + ", type=6\n");
        disk = make_system_volume(image, 63, SECTORS - 63);
    }

    // Installed on `installed_image` under `at_install`, its boot record
    // then damaged, and `image` made from it by `convert`.
    void install(const std::string& installed_image, const Env& at_install) {
        ASSERT_EQ(run_program({"-i"}, with(disk.env(), at_install), "y").status, 0);
        boot = read_sector(installed_image, 63);
        flip_byte(installed_image, 63, 0x100);
        if (installed_image != image)
            run_tool_ok({"qemu-img", "convert", "-f", "vpc", "-O", "raw", installed_image, image});
        before = nonzero_sectors(image);
    }

    // `warned`: the machine's lines at start under that geometry.
    void expect_refused(const Env& at_repair, const std::string& warned = "") {
        RunResult r = run_program({"-r"}, with(disk.env(), at_repair), "yy");
        EXPECT_EQ(r.err, warned + mbr_question(file, 'C') + MBR_WRITTEN + boot_question(file, 'C') +
                             not_in_place('C'));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(changed(before, nonzero_sectors(image)), std::vector<uint64_t>{});
    }

    void expect_written(const Env& at_repair) {
        RunResult r = run_program({"-r"}, with(disk.env(), at_repair), "ny");
        EXPECT_EQ(r.err,
                  mbr_question(file, 'C') + NO_WRITE + boot_question(file, 'C') + BOOT_WRITTEN + REBOOT);
        EXPECT_EQ(r.status, 0);
        Sectors after = nonzero_sectors(image);
        EXPECT_EQ(after[63], boot);
        after[63] = before[63];
        EXPECT_EQ(changed(before, after), std::vector<uint64_t>{});
    }

    TempDir dir;
    std::string image;
    SystemDisk disk;
    std::vector<uint8_t> boot;
    Sectors before;
};

TEST_F(OtherGeometry, GeometrySettingChanged) {
    const Env vhd_geometry = {{"KORVELT_HD0_CHS", "602,4,17"}};
    const struct {
        Env at_repair;
        std::string warned;
    } changes[] = {
        {{{"KORVELT_HD0_CHS", "301,4,34"}}, ""},   // sector 114, in the first FAT
        // No head 3, and the end of C: out of reach.
        {{{"KORVELT_HD0_CHS", "1024,2,17"}},
         "korvelt: KORVELT_HD0: C: (partition entry 1, type 06h FAT16 (32 MB and over)) reaches sector "
         "40935, "
         "beyond cylinder 1023 of the BIOS geometry 1024 x 2 x 17: DOS cannot read it from sector 34816 on "
         "(KORVELT_HD0_CHS sets that geometry)\n"},
        {{}, ""},   // the BIOS's own from the size: 16 heads, 63 sectors
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.at_repair.empty() ? "no setting" : c.at_repair.begin()->second);
        install(image, vhd_geometry);
        expect_refused(c.at_repair, c.warned);
        expect_written(vhd_geometry);
    }
    // Another geometry under which the recorded place is still sector 63.
    install(image, vhd_geometry);
    expect_written({{"KORVELT_HD0_CHS", "301,8,17"}});
}

TEST_F(OtherGeometry, FixedVhdConvertedToRaw) {
    REQUIRE_TOOLS("qemu-img");
    const std::string vhd = dir.file("hd.vhd");
    run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", image, vhd});
    install(vhd, {{"KORVELT_HD0", vhd}});
    expect_refused({});
    expect_written({{"KORVELT_HD0_CHS", "602,4,17"}});
}

}   // namespace
