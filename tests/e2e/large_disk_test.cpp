// SPDX-License-Identifier: MIT
// A 2 GiB disk partitioned the ordinary Linux way (sfdisk, one partition
// at sector 2048 to the end): all of it reachable through the geometry the
// BIOS reports, as under QEMU's SeaBIOS, which reports 519 cylinders of 128
// heads and 63 sectors for it. Earlier versions gave it 1024 x 22 x 16, so
// DOS saw 176 MB of it; that geometry, set by hand, shows what failed.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

constexpr uint64_t DISK_BYTES = 2ull << 30;
constexpr unsigned CYLINDERS = 519, HEADS = 128, SECTORS = 63;
const Env OLD_GEOMETRY = {{"KORVELT_HD0_CHS", "1024,22,16"}};

const std::string INSTALLED = "New file C:\\KORVELT.DAT installed.\n";

unsigned le16(const std::vector<uint8_t>& b, size_t at) { return unsigned(b[at] | b[at + 1] << 8); }

// Marks the free clusters of a FAT16 volume bad up to the cluster that
// holds sector `lba` of the disk, as a disk surface scan would after
// finding them unreadable: the next file written goes there.
void fill_free_clusters_up_to(const Volume& v, uint64_t lba) {
    const std::vector<uint8_t> boot = read_sector(v.image, v.offset);
    const unsigned per_cluster = boot[13], reserved = le16(boot, 14), fats = boot[16];
    const unsigned root_entries = le16(boot, 17), fat_size = le16(boot, 22);
    const uint64_t data = v.offset + reserved + uint64_t(fats) * fat_size + (root_entries * 32 + 511) / 512;
    const uint64_t last = (lba - data) / per_cluster + 2;
    std::vector<uint8_t> fat(size_t(fat_size) * 512);
    int fd = ::open(v.image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t first_fat = off_t((v.offset + reserved) * 512);
    ASSERT_EQ(::pread(fd, fat.data(), fat.size(), first_fat), ssize_t(fat.size()));
    for (uint64_t c = 2; c < last; ++c)
        if (le16(fat, 2 * c) == 0) fat[2 * c] = 0xF7, fat[2 * c + 1] = 0xFF;
    for (unsigned i = 0; i < fats; ++i)
        ASSERT_EQ(::pwrite(fd, fat.data(), fat.size(), first_fat + off_t(i) * off_t(fat.size())),
                  ssize_t(fat.size()));
    ::close(fd);
}

class LargeDisk : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_sfdisk_hard_disk(dir.file("hd.img"), DISK_BYTES);
    }
    TempDir dir;
    SystemDisk disk;
};

TEST_F(LargeDisk, InstallsWith200MBOfDataBeforeTheFreeSpace) {
    make_blank(dir.file("data.bin"), 200ull << 20);
    mcopy(disk.volume, dir.file("data.bin"), "::/DATA.BIN");

    // Under the old geometry the free space lay beyond DOS's reach, and
    // the machine says so as the run starts.
    RunResult old = run_program({"-i"}, with(disk.env(), OLD_GEOMETRY));
    EXPECT_EQ(
        old.err,
        "korvelt: KORVELT_HD0: C: (partition entry 1, type 06h FAT16 (32 MB and over)) reaches sector "
        "4194303, beyond cylinder 1023 of the BIOS geometry 1024 x 22 x 16: DOS cannot read it from sector "
        "360448 on (KORVELT_HD0_CHS sets that geometry)\n" +
            alerted("!! Error writing new file C:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(old.status, 1);

    RunResult r = run_program({"-i"}, disk.env());
    EXPECT_EQ(r.out, INSTALLED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(first_data_sector(disk.volume, "KORVELT.DAT"), 200ull << 11);
    EXPECT_EQ(read_dos_file(disk.volume, "::/KORVELT.DAT").size(), 1536u);
    RunResult t = run_program({"-t"}, disk.env());
    EXPECT_EQ(t.out, "KORVELT test: everything looks fine!\n");
    EXPECT_EQ(t.status, 0);
}

TEST_F(LargeDisk, EmergencyScanFindsADeletedChecksumFileNearTheEnd) {
    REQUIRE_TOOLS("mdel");
    // Its first sector in cylinder 514 of the 519 the scan reads.
    fill_free_clusters_up_to(disk.volume, 4150000);
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const uint64_t record_at = first_data_sector(disk.volume, "KORVELT.DAT");
    ASSERT_GT(record_at, 4140000u);
    std::vector<uint8_t> mbr = read_sector(disk.image, 0), boot = read_sector(disk.image, 2048);
    run_tool_ok({"mdel", "-i", disk.volume.mtools_image(), "::/KORVELT.DAT"});
    const std::vector<uint8_t> other(512, 0xE9);
    write_sector(disk.image, 0, other);
    write_sector(disk.image, 2048, other);

    EXPECT_EQ(run_program({"-e"}, with(disk.env(), OLD_GEOMETRY), "nn").err,
              no_volume() + "\n\n->  No valid data found to restore!\n");

    const uint64_t track = record_at / SECTORS + (record_at % SECTORS + 3 > SECTORS ? 1 : 0);
    std::string progress;
    for (unsigned c = 0; c < CYLINDERS; ++c) progress += (c == track / HEADS ? "*." : ".");
    RunResult r = run_program({"-e"}, disk.env(), "yy");
    EXPECT_EQ(r.out, scan_banner(CYLINDERS, HEADS, SECTORS) + progress);
    EXPECT_EQ(r.err, no_volume() + SCAN_RESTORED);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_sector(disk.image, 0), mbr);
    EXPECT_EQ(read_sector(disk.image, 2048), boot);
}

// A record installed under the old geometry holds the boot record's place
// as that geometry addressed it; under the new one DOS reads the same
// sector at another cylinder, head and sector, and says so.
TEST_F(LargeDisk, ARecordMadeUnderTheOldGeometryReportsTheChangedLocation) {
    ASSERT_EQ(run_program({"-i"}, with(disk.env(), OLD_GEOMETRY)).status, 0);
    const std::string changed = alerted(
        "!! There are non specified changes!\n\a"
        "\nKORVELT detected 1 change in your system. This could be the result of\n"
        "virus contamination, but may also be caused by normal actions like changing\n"
        "the disk's volume label or upgrading DOS.\n"
        "Use a recent version of a virus scan program to investigate the possibility\n"
        "of virus infection!\n");
    for (const char* option : {"-t", "-q"}) {
        SCOPED_TRACE(option);
        RunResult r = run_program({option}, disk.env());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, changed);
        EXPECT_EQ(r.status, 1);
    }
    ASSERT_EQ(run_program({"-i"}, disk.env(), "y").status, 0) << "installed again";
    EXPECT_EQ(run_program({"-t"}, disk.env()).status, 0);
}

}   // namespace
