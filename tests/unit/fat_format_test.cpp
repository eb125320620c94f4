// SPDX-License-Identifier: MIT
// Volumes written by format_fat_volume pass fsck.fat and read with mtools
// as they were asked for.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fat_format.h"
#include "pc/fat/fat_file_system.h"
#include "platform/dos.h"
#include "support/file_block_device.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using test::dos_name;

struct Case {
    const char* name;
    uint32_t total_sectors;
    uint64_t offset;
    std::vector<std::string> minfo;   // lines minfo must show
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"floppy_360",
     720,
     0,
     {"media descriptor byte: 0xfd", "sectors per track: 9", "heads: 2", "cluster size: 2 sectors",
      "max available root directory slots: 112", "disk type=\"FAT12   \"", "physical drive id: 0x0"}},
    {"floppy_1440",
     2880,
     0,
     {"media descriptor byte: 0xf0", "sectors per track: 18", "cluster size: 1 sectors",
      "max available root directory slots: 224", "sectors per fat: 9"}},
    {"floppy_2880",
     5760,
     0,
     {"media descriptor byte: 0xf0", "sectors per track: 36", "cluster size: 2 sectors"}},
    {"fat12_disk_8M",
     16384,
     63,
     {"media descriptor byte: 0xf8", "cluster size: 4 sectors", "sectors per fat: 12", "hidden sectors: 63",
      "disk type=\"FAT12   \"", "physical drive id: 0x80", "heads: 16", "sectors per track: 63"}},
    {"fat16_disk_20M",
     41265,
     63,
     {"cluster size: 4 sectors", "disk type=\"FAT16   \"", "small size: 41265 sectors"}},
    {"fat16_disk_200M", 409600, 0, {"cluster size: 8 sectors", "big size: 409600 sectors"}},
};

class FatFormatTest : public ::testing::TestWithParam<Case> {};

TEST_P(FatFormatTest, PassesFsckAndReadsWithMtools) {
    REQUIRE_TOOLS("fsck.fat", "minfo", "mdir", "mtype");
    const Case& c = GetParam();
    test::TempDir dir;
    const test::Volume v{dir.file("f.img"), c.offset};
    test::make_blank(v.image, (c.offset + c.total_sectors) * 512);
    kit::FatFormat options;
    options.total_sectors = c.total_sectors;
    options.hidden_sectors = uint32_t(c.offset);
    options.volume_id = 0x1234ABCD;
    options.label = "KORVELT";
    options.label_date = test::DosStamp{}.dos_date();
    {
        test::FileBlockDevice device(v.image, v.offset * 512, c.total_sectors);
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
    }
    std::string report;
    EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
    const std::string info = test::minfo(v);
    for (const auto& line : c.minfo) EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    EXPECT_NE(info.find("serial number: 1234ABCD"), std::string::npos) << info;
    EXPECT_NE(info.find("disk label=\"KORVELT    \""), std::string::npos) << info;
    EXPECT_NE(test::mdir_a(v).find("Volume in drive : is KORVELT"), std::string::npos);

    auto fs = test::open_volume(v);
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->create(0, dos_name("HELLO.TXT"), -1, ATTR_ARCHIVE, f), 0);
    const std::string text = "formatted here\r\n";
    ASSERT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())),
              int(text.size()));
    ASSERT_EQ(f->commit(0, 0x21), 0);
    EXPECT_EQ(test::mtype(v, "::/HELLO.TXT"), text);
    EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FatFormatTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A system disk: the caller's boot code, and the label entry after the
// system files, where FORMAT /S puts it.
TEST(FatFormat, KeepsTheTemplateBootCodeAndLeavesTheLabelEntryToTheCaller) {
    REQUIRE_TOOLS("fsck.fat", "mdir");
    test::TempDir dir;
    const test::Volume v{dir.file("sys.img"), 0};
    test::make_blank(v.image, 2880 * 512);
    std::array<uint8_t, 512> boot{};
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    for (size_t i = 3; i < 512; ++i) boot[i] = uint8_t(i * 5);
    kit::FatFormat options;
    options.total_sectors = 2880;
    options.boot_template = boot;
    options.label = "SYSDISK";
    options.label_entry = false;
    {
        test::FileBlockDevice device(v.image, 0);
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
    }
    const auto image = test::read_bytes(v.image);
    for (size_t i = 0; i < 510; ++i) {
        if (i >= 11 && i < 62) continue;   // the BPB
        ASSERT_EQ(image[i], boot[i]) << "byte " << i;
    }
    EXPECT_EQ(image[510], 0x55);
    EXPECT_EQ(image[511], 0xAA);
    EXPECT_NE(test::mdir_a(v).find("has no label"), std::string::npos);

    auto fs = test::open_volume(v);
    for (const char* name : {"IO.SYS", "MSDOS.SYS"}) {
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->create(0, dos_name(name), -1, ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM, f), 0);
        ASSERT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(name), 6), 6);
        ASSERT_EQ(f->commit(0, 0x21), 0);
    }
    std::unique_ptr<pc::OpenFile> label;
    ASSERT_EQ(fs->create(0, dos_name("SYSDISK"), -1, ATTR_VOLUME, label), 0);
    ASSERT_EQ(label->commit(0, 0x21), 0);
    pc::Slot kind;
    pc::DirEntry e;
    ASSERT_EQ(fs->slot(0, 2, kind, e), 0);
    EXPECT_EQ(e.attrib, ATTR_VOLUME);
    EXPECT_NE(test::mdir_a(v).find("Volume in drive : is SYSDISK"), std::string::npos);
    std::string report;
    EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
}

TEST(FatFormat, RefusesWhatNoVolumeCanBeAndWritesNothing) {
    test::TempDir dir;
    const std::string path = dir.file("none.img");
    test::make_blank(path, 2880 * 512);
    struct Bad {
        const char* what;
        kit::FatFormat options;
        uint32_t device_sectors;
    };
    kit::FatFormat base;
    base.total_sectors = 2880;
    std::vector<Bad> bad = {
        {"label of 12", base, 0},        {"OEM name of 9", base, 0},         {"too small", base, 0},
        {"past the device", base, 2879}, {"3 sectors per cluster", base, 0}, {"no FAT", base, 0},
        {"FAT32 sized", base, 0}};
    bad[0].options.label = "TWELVE CHARS";
    bad[1].options.oem_name = "NINECHARS";
    bad[2].options.total_sectors = 20;
    bad[4].options.sectors_per_cluster = 3;
    bad[5].options.fat_count = 0;
    bad[6].options.total_sectors = 65525u * 64 + 2000;
    for (const auto& b : bad) {
        test::FileBlockDevice device(path, 0, b.device_sectors);
        EXPECT_EQ(kit::format_fat_volume(device, b.options), DOS_GENERAL_FAILURE) << b.what;
    }
    EXPECT_EQ(test::read_bytes(path), std::vector<uint8_t>(2880 * 512, 0));

    test::FaultyBlockDevice faulty(std::make_unique<test::FileBlockDevice>(path, 0));
    faulty.fail_write(1, 0x03, true);
    EXPECT_EQ(kit::format_fat_volume(faulty, base), DOS_WRITE_PROTECTED);
}

}   // namespace
