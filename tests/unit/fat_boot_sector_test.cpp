// SPDX-License-Identifier: MIT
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

// FAT32's form: no root entries and no 16-bit FAT size; 32 reserved
// sectors, two FATs of `fat_sectors`, the root at cluster 2.
Sector bpb32(uint32_t clusters, uint32_t fat_sectors) {
    Sector s{};
    put16(s.data(), BPB_BytsPerSec, 512);
    s[BPB_SecPerClus] = 1;
    put16(s.data(), BPB_RsvdSecCnt, 32);
    s[BPB_NumFATs] = 2;
    put32(s.data(), BPB_FATSz32, fat_sectors);
    put32(s.data(), BPB_RootClus, 2);
    put16(s.data(), BPB_FSInfo, 1);
    put16(s.data(), BPB_BkBootSec, 6);
    put32(s.data(), BPB_TotSec32, 32 + 2 * fat_sectors + clusters);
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
    Layout l;
    const Sector s = bpb32(65525, 512);
    EXPECT_NE(read_layout(s.data(), 0, l), 0) << "a DOS that reads no FAT32";
    ASSERT_EQ(read_layout(s.data(), 0, l, FatTypes::with_fat32), 0);
    EXPECT_EQ(l.type, FatType::fat32);
    EXPECT_EQ(l.cluster_count, 65525u);
    EXPECT_EQ(l.data_start, 32u + 2 * 512);
    EXPECT_EQ(l.root_cluster, 2u);
    EXPECT_EQ(l.fs_info, 1u);
    EXPECT_TRUE(l.mirrored);
    const Sector fat16 = bpb(65524, 256);
    ASSERT_EQ(read_layout(fat16.data(), 0, l, FatTypes::with_fat32), 0);
    EXPECT_EQ(l.type, FatType::fat16) << "FAT32 reading leaves FAT16 as it was";
}

TEST(FatBootSector, RefusedFat32Bpbs) {
    struct Case {
        const char* what;
        std::function<void(Sector&)> change;
    };
    const Case cases[] = {
        {"65524 clusters (FAT16 by count)", [](Sector& s) { s = bpb32(65524, 512); }},
        {"a root entry count", [](Sector& s) { put16(s.data(), BPB_RootEntCnt, 512); }},
        {"no FAT size", [](Sector& s) { put32(s.data(), BPB_FATSz32, 0); }},
        {"FAT too small", [](Sector& s) { put32(s.data(), BPB_FATSz32, 511); }},
        {"FAT size past the volume", [](Sector& s) { put32(s.data(), BPB_FATSz32, 0x80000000); }},
        {"version 1.0", [](Sector& s) { put16(s.data(), BPB_FSVer, 0x0100); }},
        {"root cluster 1", [](Sector& s) { put32(s.data(), BPB_RootClus, 1); }},
        {"root cluster past the last", [](Sector& s) { put32(s.data(), BPB_RootClus, 65527); }},
        {"active FAT 2 of two", [](Sector& s) { put16(s.data(), BPB_ExtFlags, 0x0082); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sector s = bpb32(65525, 512);
        c.change(s);
        Layout l;
        EXPECT_NE(read_layout(s.data(), 0, l, FatTypes::with_fat32), 0);
    }
    struct Kept {
        const char* what;
        std::function<void(Sector&)> change;
        bool mirrored;
        uint32_t active, fs_info;
    };
    const Kept kept[] = {
        {"the last root cluster", [](Sector& s) { put32(s.data(), BPB_RootClus, 65526); }, true, 0, 1},
        {"active FAT 1, mirroring off", [](Sector& s) { put16(s.data(), BPB_ExtFlags, 0x0081); }, false, 1, 1},
        {"active FAT bits while mirrored", [](Sector& s) { put16(s.data(), BPB_ExtFlags, 0x0001); }, true, 0, 1},
        {"no FSInfo (FFFFh)", [](Sector& s) { put16(s.data(), BPB_FSInfo, 0xFFFF); }, true, 0, 0},
        {"FSInfo past the reserved sectors", [](Sector& s) { put16(s.data(), BPB_FSInfo, 32); }, true, 0, 0},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.what);
        Sector s = bpb32(65525, 512);
        c.change(s);
        Layout l;
        ASSERT_EQ(read_layout(s.data(), 0, l, FatTypes::with_fat32), 0);
        EXPECT_EQ(l.mirrored, c.mirrored);
        EXPECT_EQ(l.active_fat, c.active);
        EXPECT_EQ(l.fs_info, c.fs_info);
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
