// SPDX-License-Identifier: MIT
// Geometry: sizes that are no floppy, the geometry a hard disk is given
// without a setting, the checks on a setting, and the CHS/LBA conversion.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pc/disk/geometry.h"

namespace {

using pc::Chs;
using pc::ChsAddress;

bool same(const Chs& a, const Chs& b) {
    return a.cylinders == b.cylinders && a.heads == b.heads && a.sectors == b.sectors;
}

std::string text(const Chs& g) {
    return std::to_string(g.cylinders) + "x" + std::to_string(g.heads) + "x" + std::to_string(g.sectors);
}

struct Entry {
    uint8_t end_head;
    uint8_t end_sector;   // bits 6-7 are cylinder bits
    uint32_t sectors;
    uint8_t flag = 0x00;
};

std::vector<uint8_t> table(std::initializer_list<Entry> entries, bool signature = true) {
    std::vector<uint8_t> s(512, 0);
    size_t i = 0;
    for (const Entry& entry : entries) {
        uint8_t* e = s.data() + 0x1BE + 16 * i++;
        e[0] = entry.flag;
        e[5] = entry.end_head;
        e[6] = entry.end_sector;
        e[7] = 0xFF;
        for (int b = 0; b < 4; ++b) e[12 + b] = uint8_t(entry.sectors >> (8 * b));
    }
    if (signature) s[510] = 0x55, s[511] = 0xAA;
    return s;
}

TEST(GeometryTest, OnlyTheEightFloppySizesAreFloppies) {
    for (uint64_t bytes : {0ull, 512ull, 1000000ull, 1474560ull - 512, 1474560ull + 512, 3 * 1474560ull})
        EXPECT_FALSE(pc::floppy_format(bytes)) << bytes;
    ASSERT_TRUE(pc::floppy_format(1474560));
    EXPECT_TRUE(same(pc::floppy_format(1474560)->chs, Chs{80, 2, 18}));
}

// Sizes and first sectors of disks that QEMU with SeaBIOS was seen to give
// these answers (INT 13h 08h, and the translation behind it).
TEST(GeometryTest, HardDiskGeometryWithoutASettingIsTheBiosOne) {
    using pc::Translation;
    const std::vector<uint8_t> zeros(512, 0);
    struct Case {
        const char* what;
        uint64_t sectors;
        std::vector<uint8_t> sector0;   // empty: not trusted
        std::optional<Chs> format;
        Chs drive;
        Translation translation;
        Chs reported;   // the logical geometry has one cylinder more
    };
    const std::vector<Case> cases = {
        {"no table, 10 MiB", 20480, zeros, {}, {20, 16, 63}, Translation::none, {19, 16, 63}},
        {"first sector not trusted", 204800, {}, {}, {203, 16, 63}, Translation::none, {202, 16, 63}},
        {"no table, 1 GiB", 2097152, zeros, {}, {2080, 16, 63}, Translation::lba, {1023, 32, 63}},
        {"no table, 2 GiB", 4194304, zeros, {}, {4161, 16, 63}, Translation::lba, {519, 128, 63}},
        {"no table, 4 GiB", 8388608, zeros, {}, {8322, 16, 63}, Translation::lba, {521, 255, 63}},
        {"no table, 8 GiB", 16777216, zeros, {}, {16383, 16, 63}, Translation::lba, {1023, 255, 63}},
        {"no table, 1025 cylinders", 1033200, zeros, {}, {1025, 16, 63}, Translation::lba, {1023, 16, 63}},
        {"sfdisk, 2 GiB: 22 heads guessed, large",
         4194304,
         table({{21, 0xC0 | 16, 4192256}}),
         {},
         {4161, 16, 63},
         Translation::large,
         {519, 128, 63}},
        {"sfdisk, 1 GiB: large, not what LBA gives",
         2097152,
         table({{138, 0xC0 | 8, 2095104}}),
         {},
         {2080, 16, 63},
         Translation::large,
         {519, 64, 63}},
        {"more than 8192 cylinders: LBA",
         8258544,
         table({{254, 0xC0 | 63, 8258481}}),
         {},
         {8193, 16, 63},
         Translation::lba,
         {1023, 128, 63}},
        {"16 heads by fdisk: no translation",
         2097152,
         table({{15, 0xC0 | 63, 2095104}}),
         {},
         {2080, 16, 63},
         Translation::none,
         {1023, 16, 63}},
        {"an end off a cylinder boundary is believed",
         20480,
         table({{5, 5, 18432}}),
         {},
         {682, 6, 5},
         Translation::none,
         {681, 6, 5}},
        {"over 16383 cylinders: passed over",
         16515072,
         table({{15, 0xC0 | 63, 16513024}}),
         {},
         {16383, 16, 63},
         Translation::lba,
         {1023, 255, 63}},
        {"entries without end head, sectors or end sector are passed over; flag and type are not looked at",
         2097152,
         table({{0, 63, 10000}, {254, 63, 0}, {15, 0, 100000}, {3, 0xC0 | 63, 100000, 0x55}}),
         {},
         {8322, 4, 63},
         Translation::none,
         {1023, 4, 63}},
        {"no signature",
         2097152,
         table({{3, 63, 100000}}, false),
         {},
         {2080, 16, 63},
         Translation::lba,
         {1023, 32, 63}},
        {"VHD footer as given",
         1032192,
         zeros,
         Chs{1024, 16, 63},
         {1024, 16, 63},
         Translation::none,
         {1023, 16, 63}},
        {"VHD footer over the partition table",
         20536,
         table({{5, 5, 18432}}),
         Chs{302, 4, 17},
         {302, 4, 17},
         Translation::none,
         {301, 4, 17}},
        {"VHD footer over 1024 cylinders: LBA",
         4195296,
         zeros,
         Chs{4162, 16, 63},
         {4162, 16, 63},
         Translation::lba,
         {519, 128, 63}},
        {"VHD footer of the largest disks",
         419430400,
         zeros,
         Chs{65535, 16, 255},
         {65535, 16, 255},
         Translation::lba,
         {1023, 255, 63}},
        {"VHD footer no IDE disk takes",
         20480,
         zeros,
         Chs{20, 64, 16},
         {20, 16, 63},
         Translation::none,
         {19, 16, 63}},
        {"one cylinder is not kept back",
         1500,
         table({{15, 63, 945}}),
         {},
         {1, 16, 63},
         Translation::none,
         {1, 16, 63}},
        {"under two cylinders the size still gives two",
         1500,
         zeros,
         {},
         {2, 16, 63},
         Translation::none,
         {1, 16, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto g =
            pc::hard_disk_bios_geometry(c.sectors, c.sector0.empty() ? nullptr : c.sector0.data(), c.format);
        ASSERT_TRUE(g);
        EXPECT_TRUE(same(g->drive, c.drive)) << text(g->drive);
        EXPECT_EQ(g->translation, c.translation);
        EXPECT_TRUE(same(g->reported, c.reported)) << text(g->reported);
        Chs logical = c.reported;
        if (c.drive.cylinders > 1) ++logical.cylinders;
        EXPECT_TRUE(same(g->logical, logical)) << text(g->logical);
    }
    EXPECT_FALSE(pc::hard_disk_bios_geometry(1007, zeros.data(), {})) << "not one whole cylinder";
}

TEST(GeometryTest, ASettingMustFitTheBiosAndTheImage) {
    EXPECT_EQ(pc::check_hard_disk_geometry({1024, 255, 63}, 1024ull * 255 * 63), std::nullopt);
    EXPECT_EQ(pc::check_hard_disk_geometry({1, 1, 1}, 5), std::nullopt);
    EXPECT_EQ(pc::check_hard_disk_geometry({0, 16, 63}, 100000), "cylinders must be 1 to 1024, not 0");
    EXPECT_EQ(pc::check_hard_disk_geometry({1025, 16, 63}, 2000000), "cylinders must be 1 to 1024, not 1025");
    EXPECT_EQ(pc::check_hard_disk_geometry({10, 256, 63}, 200000), "heads must be 1 to 255, not 256");
    EXPECT_EQ(pc::check_hard_disk_geometry({10, 16, 0}, 100000), "sectors must be 1 to 63, not 0");
    EXPECT_EQ(pc::check_hard_disk_geometry({2, 2, 2}, 7), "2,2,2 needs 8 sectors, the image holds 7");
}

TEST(GeometryTest, ChsAndLbaConvertBothWaysAndRefuseWhatLiesOutside) {
    const Chs g{1024, 255, 63};
    struct Case {
        ChsAddress chs;
        uint32_t lba;
    };
    const Case cases[] = {
        {{0, 0, 1}, 0},
        {{0, 0, 63}, 62},
        {{0, 1, 1}, 63},
        {{1, 0, 1}, 255 * 63},
        {{773, 1, 1}, (773 * 255 + 1) * 63},
        {{1023, 254, 63}, 1024 * 255 * 63 - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::chs_to_lba(g, c.chs), c.lba);
        auto back = pc::lba_to_chs(g, c.lba);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->cylinder, c.chs.cylinder);
        EXPECT_EQ(back->head, c.chs.head);
        EXPECT_EQ(back->sector, c.chs.sector);
    }
    const Chs small{4, 2, 9};
    for (ChsAddress outside :
         {ChsAddress{0, 0, 0}, ChsAddress{0, 0, 10}, ChsAddress{0, 2, 1}, ChsAddress{4, 0, 1}})
        EXPECT_FALSE(pc::chs_to_lba(small, outside))
            << outside.cylinder << "/" << outside.head << "/" << outside.sector;
    EXPECT_TRUE(pc::lba_to_chs(small, 71));
    EXPECT_FALSE(pc::lba_to_chs(small, 72));
}

}   // namespace
