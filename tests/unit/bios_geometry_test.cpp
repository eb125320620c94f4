// Geometry: sizes that are no floppy, the geometry a hard disk is given
// without a setting, the checks on a setting, and the CHS/LBA conversion.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/pc/disk/geometry.h"

namespace {

using pc::Chs;
using pc::ChsAddress;

bool same(const Chs& a, const Chs& b) {
    return a.cylinders == b.cylinders && a.heads == b.heads && a.sectors == b.sectors;
}

std::vector<uint8_t> table(std::initializer_list<std::array<uint8_t, 4>> entries, bool signature = true) {
    std::vector<uint8_t> s(512, 0);
    size_t i = 0;
    for (const auto& [flag, type, end_head, end_sector] : entries) {
        uint8_t* e = s.data() + 0x1BE + 16 * i++;
        e[0] = flag;
        e[4] = type;
        e[5] = end_head;
        e[6] = end_sector;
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

TEST(GeometryTest, HardDiskGeometryWithoutASetting) {
    const uint64_t sectors = 100ull * 255 * 63;   // enough cylinders for every case
    struct Case {
        const char* what;
        std::vector<uint8_t> sector0;
        std::optional<Chs> vhd;
        uint64_t sectors;
        std::optional<Chs> expect;
    };
    const std::vector<Case> cases = {
        {"no table", std::vector<uint8_t>(512, 0), {}, sectors, Chs{1024, 16, 63}},
        {"first sector not trusted", {}, {}, 20 * 16 * 63, Chs{20, 16, 63}},
        {"partitions", table({{0x80, 0x06, 3, 17}, {0x00, 0x05, 7, 17}}), {}, sectors, Chs{1024, 8, 17}},
        {"end sector with cylinder bits",
         table({{0x00, 0x01, 63, 0xC0 | 32}}),
         {},
         10 * 64 * 32,
         Chs{10, 64, 32}},
        {"no signature", table({{0x80, 0x06, 3, 17}}, false), {}, sectors, Chs{1024, 16, 63}},
        {"boot code, not a table", table({{0x4E, 0x06, 3, 17}}), {}, sectors, Chs{1024, 16, 63}},
        {"no partition", table({}), {}, sectors, Chs{1024, 16, 63}},
        {"end sector 0", table({{0x80, 0x06, 3, 0}}), {}, sectors, Chs{1024, 16, 63}},
        {"VHD footer first", table({{0x80, 0x06, 3, 17}}), Chs{615, 4, 17}, 615 * 4 * 17, Chs{615, 4, 17}},
        {"VHD footer without usable sectors", {}, Chs{65535, 16, 255}, 20 * 16 * 63, Chs{20, 16, 63}},
        {"whole cylinders only", {}, {}, 3 * 16 * 63 + 62, Chs{3, 16, 63}},
        {"not one cylinder", {}, {}, 16 * 63 - 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto g =
            pc::derive_hard_disk_geometry(c.sectors, c.sector0.empty() ? nullptr : c.sector0.data(), c.vhd);
        ASSERT_EQ(g.has_value(), c.expect.has_value());
        if (g) {
            EXPECT_TRUE(same(*g, *c.expect)) << g->cylinders << "," << g->heads << "," << g->sectors;
        }
    }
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
