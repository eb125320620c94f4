// The boot-sector check: which BPBs a volume may have, and the FAT type
// that its cluster count gives.
#include <array>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_bytes.h"

namespace {

using namespace pc::fat;
using Sector = std::array<uint8_t, 512>;

// One FAT of `fat_sectors`, 512 root entries (32 sectors), one cluster per
// sector: the data region holds exactly `clusters` clusters.
Sector bpb(uint32_t clusters, uint32_t fat_sectors) {
    Sector s{};
    put16(s.data(), BPB_BytsPerSec, 512);
    s[BPB_SecPerClus] = 1;
    put16(s.data(), BPB_RsvdSecCnt, 1);
    s[BPB_NumFATs] = 1;
    put16(s.data(), BPB_RootEntCnt, 512);
    put16(s.data(), BPB_FATSz16, uint16_t(fat_sectors));
    const uint32_t total = 1 + fat_sectors + 32 + clusters;
    if (total <= 0xFFFF)
        put16(s.data(), BPB_TotSec16, uint16_t(total));
    else
        put32(s.data(), BPB_TotSec32, total);
    return s;
}

TEST(FatBootSector, TypeByClusterCount) {
    struct Case {
        uint32_t clusters, fat_sectors;
        FatType type;
    };
    for (const auto& c : {Case{1, 1, FatType::fat12}, Case{4084, 12, FatType::fat12},
                          Case{4085, 16, FatType::fat16}, Case{65524, 256, FatType::fat16}}) {
        SCOPED_TRACE(c.clusters);
        Layout l;
        const Sector s = bpb(c.clusters, c.fat_sectors);
        ASSERT_EQ(read_layout(s.data(), 0, l), 0);
        EXPECT_EQ(l.type, c.type);
        EXPECT_EQ(l.cluster_count, c.clusters);
        EXPECT_EQ(l.root_start, 1 + c.fat_sectors);
        EXPECT_EQ(l.data_start, 1 + c.fat_sectors + 32);
        EXPECT_EQ(s[BS_Signature], 0) << "accepted without 55AAh";
    }
}

TEST(FatBootSector, RefusedBpbs) {
    struct Case {
        const char* what;
        std::function<void(Sector&)> change;
        uint32_t device_sectors = 0;
    };
    const Case cases[] = {
        {"1024 bytes per sector", [](Sector& s) { put16(s.data(), BPB_BytsPerSec, 1024); }},
        {"256 bytes per sector", [](Sector& s) { put16(s.data(), BPB_BytsPerSec, 256); }},
        {"no sectors per cluster", [](Sector& s) { s[BPB_SecPerClus] = 0; }},
        {"3 sectors per cluster", [](Sector& s) { s[BPB_SecPerClus] = 3; }},
        {"no reserved sector", [](Sector& s) { put16(s.data(), BPB_RsvdSecCnt, 0); }},
        {"no FAT", [](Sector& s) { s[BPB_NumFATs] = 0; }},
        {"no root entries (FAT32)", [](Sector& s) { put16(s.data(), BPB_RootEntCnt, 0); }},
        {"no FAT size (FAT32)", [](Sector& s) { put16(s.data(), BPB_FATSz16, 0); }},
        {"no total", [](Sector& s) { put16(s.data(), BPB_TotSec16, 0); }},
        {"no data region", [](Sector& s) { put16(s.data(), BPB_TotSec16, 1 + 12 + 32); }},
        {"FAT too small", [](Sector& s) { put16(s.data(), BPB_FATSz16, 11); }},
        {"larger than the device", [](Sector&) {}, 4000},
        {"65525 clusters (FAT32)", [](Sector& s) { s = bpb(65525, 256); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sector s = bpb(4084, 12);
        c.change(s);
        Layout l;
        EXPECT_NE(read_layout(s.data(), c.device_sectors, l), 0);
    }
    Layout l;
    EXPECT_EQ(read_layout(bpb(4084, 12).data(), 1 + 12 + 32 + 4084, l), 0) << "exactly the device";
}

}   // namespace
