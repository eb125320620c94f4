// SPDX-License-Identifier: MIT
// GNU ddrescue mapfiles: what counts as rescued, and what does not parse.
#include <gtest/gtest.h>

#include "pc/disk/mapfile.h"

namespace {

std::optional<pc::RescueMap> parse(const std::string& text, std::string* error = nullptr) {
    std::string why;
    auto map = pc::RescueMap::parse(text, why);
    if (error) *error = why;
    return map;
}

TEST(MapfileTest, OnlyWhollyFinishedRangesAreRescued) {
    // As ddrescue writes it, with a comment after a field and decimal and
    // octal numbers, which it reads too.
    auto map = parse(
        "# Mapfile. Created by GNU ddrescue version 1.27\n"
        "# Command line: ddrescue /dev/fd0 disk.img disk.map\n"
        "# current_pos  current_status  current_pass\n"
        "0x00001000     +               1\n"
        "#      pos        size  status\n"
        "0x00000000  0x00000400  +\n"
        "0x00000400  0x00000200  *   # not trimmed yet\n"
        "1536        512         +\n"
        "0x00000800  0x00000100  /\n"
        "0x00000900  03400       +\r\n"
        "0x00001000  0x00000200  -\n"
        "0x00001200  0x00000200  ?\n");
    ASSERT_TRUE(map);
    struct Case {
        uint64_t offset, bytes;
        bool rescued;
    };
    const Case cases[] = {
        {0, 1024, true},    {0, 1025, false},   {1024, 512, false}, {1536, 512, true},
        {1536, 513, false}, {2048, 512, false}, {2304, 1792, true}, {2560, 512, true},
        {4096, 512, false}, {4608, 512, false}, {8192, 512, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map->rescued(c.offset, c.bytes), c.rescued) << c.offset << "+" << c.bytes;
}

TEST(MapfileTest, AdjacentFinishedBlocksJoin) {
    auto map = parse("0 + 1\n0 0x200 +\n0x200 0x200 +\n0x400 0x200 -\n");
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->rescued(0x100, 0x200));
    EXPECT_FALSE(map->rescued(0x300, 0x200));
    // The pass number came with ddrescue 1.20; older mapfiles lack it.
    EXPECT_TRUE(parse("0x0 ?\n0x0 0x200 +\n"));
}

TEST(MapfileTest, MalformedMapfilesSayWhere) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no status line"},
        {"# only comments\n\n", "no status line"},
        {"0 + 1 2\n", "line 1: expected the status line 'pos status [pass]'"},
        {"0 X 1\n", "line 1: 'X' is not a rescue status"},
        {"0 + 0\n", "line 1: '0' is not a pass number"},
        {"0 +\n0 0x200\n", "line 2: expected a block 'pos size status'"},
        {"0 +\n0x 0x200 +\n", "line 2: '0x' is not a position"},
        {"0 +\n-5 0x200 +\n", "line 2: '-5' is not a position"},
        {"0 +\n0 09 +\n", "line 2: '09' is not a size"},
        {"0 +\n0 0x200 F\n", "line 2: 'F' is not a block status"},
        {"0 +\n0 0x200 +\n0x400 0x200 +\n", "line 3: the block does not start where the one before ends"},
        {"0 +\n0 0x200 +\n0x100 0x200 +\n", "line 3: the block does not start where the one before ends"},
        {"0 +\n0xFFFFFFFFFFFFFF00 0x200 +\n", "line 2: the block runs past the largest position"},
        {"0 +\n0 0x10000000000000000 +\n", "line 2: '0x10000000000000000' is not a size"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}   // namespace
