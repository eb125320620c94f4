// SPDX-License-Identifier: MIT
// Repair: the two questions, the sectors written back through the BIOS and
// nothing else, and the failed write.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/repair_texts.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n";
const std::string BOOT_QUESTION =
    "\nWrite boot record from file C:\\KORVELT.DAT\nback to drive C?  y/n > \n\n";

// The sectors in which two images differ.
std::vector<size_t> differing(const std::string& a, const std::string& b) {
    auto x = all_sectors(a), y = all_sectors(b);
    std::vector<size_t> result;
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i)
        if (i >= x.size() || i >= y.size() || x[i] != y[i]) result.push_back(i);
    return result;
}

// What "yes |" gives, more than any run reads.
std::string yes() {
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "y\n";
    return lines;
}

class Repair : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        RunResult r = run_program({"-i"}, disk.env());
        ASSERT_EQ(r.status, 0) << r.err;
        write_bytes(dir.file("installed.img"), read_bytes(disk.image));
        flip_byte(disk.image, 0, 10);
        flip_byte(disk.image, 63, 0x100);
        write_bytes(dir.file("infected.img"), read_bytes(disk.image));
    }
    TempDir dir;
    SystemDisk disk;
};

TEST_F(Repair, AnswersDecideWhichSectorsAreWrittenBack) {
    struct Case {
        std::string keys;
        std::string err;
        std::vector<size_t> still_changed;   // sectors that differ from the installed image afterwards
    } cases[] = {
        {"nn", MBR_QUESTION + NO_WRITE + BOOT_QUESTION + NO_WRITE + "\n-> No changes on disk C.\n", {0, 63}},
        {"", MBR_QUESTION + NO_WRITE + BOOT_QUESTION + NO_WRITE + "\n-> No changes on disk C.\n", {0, 63}},
        {"\x1b\x03",
         MBR_QUESTION + NO_WRITE + BOOT_QUESTION + NO_WRITE + "\n-> No changes on disk C.\n",
         {0, 63}},
        // Line ends on piped input only separate the answers, as "yes |" and
        // one answer a line give them.
        {"y\ny\n", MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + BOOT_WRITTEN + REBOOT, {}},
        {"\r\nn\r\ny\r\n", MBR_QUESTION + NO_WRITE + BOOT_QUESTION + BOOT_WRITTEN + REBOOT, {0}},
        {"yn", MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + NO_WRITE + REBOOT, {63}},
        {"nY", MBR_QUESTION + NO_WRITE + BOOT_QUESTION + BOOT_WRITTEN + REBOOT, {0}},
        {"yy", MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + BOOT_WRITTEN + REBOOT, {}},
        {yes(), MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + BOOT_WRITTEN + REBOOT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keys: [" + c.keys + "]");
        write_bytes(disk.image, read_bytes(dir.file("infected.img")));
        RunResult r = run_program({"-r"}, disk.env(), c.keys);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(differing(disk.image, dir.file("installed.img")), c.still_changed);
    }
    // Restored, the system tests clean again.
    EXPECT_EQ(run_program({"-t"}, disk.env()).out, "KORVELT test: everything looks fine!\n");
}

TEST_F(Repair, WriteProtectedDiskEndsAtTheFirstWrite) {
    ASSERT_EQ(chmod(disk.image.c_str(), 0444), 0);
    RunResult r = run_program({"-r"}, disk.env(), "yy");
    chmod(disk.image.c_str(), 0644);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, MBR_QUESTION + disk.write_protected() + "!! Error writing master boot record!\n\a");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(differing(disk.image, dir.file("infected.img")), std::vector<size_t>{});
}

TEST(RepairFloppy, NoMasterBootRecordQuestion) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk fd = make_floppy_disk(dir.file("fd.img"));
    ASSERT_EQ(run_program({"-i"}, fd.env()).status, 0);
    std::vector<uint8_t> boot = read_sector(fd.image, 0);
    flip_byte(fd.image, 0, 0x100);
    const std::string question =
        "\nWrite boot record from file A:\\KORVELT.DAT\nback to drive A?  y/n > \n\n";
    RunResult r = run_program({"-r"}, fd.env(), "y");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, question + BOOT_WRITTEN + REBOOT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_sector(fd.image, 0), boot);

    ASSERT_EQ(chmod(fd.image.c_str(), 0444), 0);
    RunResult ro = run_program({"-r"}, fd.env(), "y");
    chmod(fd.image.c_str(), 0644);
    EXPECT_EQ(ro.err, question + fd.write_protected() + "!! Error writing boot record!\n\a");
    EXPECT_EQ(ro.status, 1);
}

// A record whose boot record lies at cylinder 773 (05h plus the two high
// bits in C1h), head 1, sector 1 of a disk with one sector a track, where
// its master boot record puts drive C's partition.
TEST(RepairPlace, CylinderBitsOfTheSectorByteAreDecoded) {
    TempDir dir, host;
    const unsigned cylinders = 774, heads = 2;
    make_blank(dir.file("hd.img"), uint64_t(cylinders) * heads * 512);
    check_record rec{};
    memcpy(rec.header, header_text, sizeof header_text);
    put16(rec.drive, 'C' - 'A');
    rec.bios_drive = 0x80;
    rec.bios_cyl = 0x05;
    rec.bios_head = 0x01;
    rec.bios_sect = 0xC1;
    memset(rec.boot_sector, 0xB5, sizeof rec.boot_sector);
    memset(rec.mbr, 0x3A, sizeof rec.mbr);
    const uint32_t boot_at = 773 * heads + 1;
    put_partition(rec.mbr, PART_FAT16_SMALL, boot_at, cylinders * heads - boot_at);
    seal_record(&rec);
    write_bytes(host.file("X.DAT"), bytes_of(rec));
    Env env = {{"KORVELT_HD0", dir.file("hd.img")},
               {"KORVELT_HD0_CHS", "774,2,1"},
               {"KORVELT_DRIVE_H", host.path()}};
    RunResult r = run_program({"-r", "H:\\X.DAT", "C"}, env, "yy");
    EXPECT_EQ(
        r.err,
        no_volume() +
            "\nWrite master boot record from file H:\\X.DAT\nback to drive C (hard disk 0)?  y/n > \n\n" +
            MBR_WRITTEN + "\nWrite boot record from file H:\\X.DAT\nback to drive C?  y/n > \n\n" +
            BOOT_WRITTEN + REBOOT);
    EXPECT_EQ(r.status, 0);
    std::vector<std::vector<uint8_t>> sectors = all_sectors(dir.file("hd.img"));
    for (size_t lba = 0; lba < sectors.size(); ++lba) {
        std::vector<uint8_t> expected(512, lba == boot_at ? 0xB5 : 0x00);
        if (lba == 0) expected.assign(rec.mbr, rec.mbr + 512);
        ASSERT_EQ(sectors[lba], expected) << "sector " << lba;
    }
}

}   // namespace
