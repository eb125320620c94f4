// SPDX-License-Identifier: MIT
#include <string.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"

namespace {

TEST(FindBytes, LowestPlaceWhollyInsideTheLength) {
    struct Case {
        std::string buffer;
        const char* pattern;
        int16_t length;
        int place;   // -1: none
    } cases[] = {
        {"xxIO      SYSxx", "IO      SYS", 15, 2},
        {"IIO      SYS", "IO      SYS", 12, 1},
        {"xIOxIO      SYS", "IO      SYS", 15, 4},
        {"abcabc", "bc", 6, 1},
        {"abcabc", "bc", 3, 1},
        {"abcabc", "bc", 2, -1},   // begins inside, ends outside
        {"abcabc", "abcabc", 6, 0},
        {"abcabc", "abcabcd", 6, -1},
        {"abcabc", "a", 0, -1},
        {"abcabc", "a", -5, -1},
        {"xxxxxx", "y", 6, -1},
    };
    for (const Case& c : cases) {
        const uint8_t* buffer = (const uint8_t*)c.buffer.data();
        const uint8_t* found = find_bytes(buffer, c.pattern, c.length);
        int place = found ? (int)(found - buffer) : -1;
        EXPECT_EQ(place, c.place) << c.buffer << " / " << c.pattern << " / " << c.length;
    }
}

TEST(FindBytes, BootSectorNamesUpToTheLastPlace) {
    uint8_t sector[512];
    memset(sector, 0, sizeof sector);
    memcpy(sector + 501, "IBMBIO  COM", 11);
    EXPECT_EQ(find_bytes(sector, "IBMBIO  COM", 512), sector + 501);
    EXPECT_EQ(find_bytes(sector, "IBMBIO  COM", 511), nullptr);
}

}   // namespace
