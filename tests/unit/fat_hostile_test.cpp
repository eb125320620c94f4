// SPDX-License-Identifier: MIT
// Damaged and hostile volumes give errors: no hang, no crash, no garbage
// passed off as file contents.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fat_edit.h"
#include "kit/fat_format.h"
#include "pc/dos/dos_search.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_file_system.h"
#include "pc/fat/fat_volume.h"
#include "platform/byte_order.h"
#include "platform/dos.h"
#include "support/file_block_device.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace pc::fat;
using test::dos_name;

uint32_t entry(FatTable& t, uint32_t cluster) {
    uint32_t value = 0;
    EXPECT_EQ(t.get(cluster, value), 0);
    return value;
}

constexpr uint32_t SECTORS = 40000;   // FAT16, 2 KiB clusters
// Different in every cluster, so that a cluster read twice shows.
const std::string DATA = [] {
    std::string s(5000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i / 7);
    return s;
}();

class FatHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_blank(path, uint64_t(SECTORS) * 512);
        test::FileBlockDevice device(path, 0);
        kit::FatFormat options;
        options.total_sectors = SECTORS;
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
        auto fs = mount();
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->create(0, dos_name("A.DAT"), -1, ATTR_ARCHIVE, f), 0);
        ASSERT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(DATA.data()), uint32_t(DATA.size())), 5000);
        ASSERT_EQ(f->commit(0, 0), 0);
        ASSERT_EQ(kit::make_directory(*fs, 0, dos_name("SUB"), 0, 0, sub), 0);
    }

    std::unique_ptr<kit::EditableFat> mount() {
        return kit::open_fat(std::make_unique<test::FileBlockDevice>(path, 0));
    }

    // Changes the volume below the file system: FAT entries in every copy,
    // or a directory entry.
    void patch(const std::function<void(Volume&, FatTable&)>& change) {
        Volume v(std::make_unique<test::FileBlockDevice>(path, 0));
        FatTable* fat = nullptr;
        ASSERT_EQ(v.table(fat), 0);
        change(v, *fat);
        ASSERT_EQ(fat->flush(v.io()), 0);
    }
    static void patch_entry(Volume& v, uint16_t dir, uint32_t index,
                            const std::function<void(RawEntry&)>& change) {
        Directory d;
        RawEntry raw;
        ASSERT_EQ(open_directory(v, dir, d), 0);
        ASSERT_EQ(read_entry(v, d, index, raw), 0);
        change(raw);
        ASSERT_EQ(write_entry(v, d, index, raw), 0);
    }
    static uint16_t a_cluster(Volume& v) {
        Directory d;
        RawEntry raw;
        EXPECT_EQ(open_directory(v, 0, d), 0);
        EXPECT_EQ(read_entry(v, d, 0, raw), 0);
        return first_cluster(raw, FatType::fat16);
    }

    // Bytes read of A.DAT: all of it, or -1.
    int read_a() {
        auto fs = mount();
        std::unique_ptr<pc::OpenFile> f;
        if (fs->open(0, 0, f)) return -2;
        std::string buffer(f->size(), '\0');
        const int n = f->read(0, reinterpret_cast<uint8_t*>(buffer.data()), f->size());
        if (n >= 0) {
            EXPECT_TRUE(buffer == DATA) << "contents differ";
        }
        return n;
    }

    test::TempDir dir;
    std::string path = dir.file("hostile.img");
    uint16_t sub = 0;
};

TEST_F(FatHostileTest, BrokenFileChainsFailReads) {
    ASSERT_EQ(read_a(), 5000);
    struct Case {
        const char* what;
        std::function<void(Volume&, FatTable&, uint16_t first)> change;
    };
    const Case cases[] = {
        {"loop back to the start", [](Volume&, FatTable& t, uint16_t c) { t.set(c + 1u, c); }},
        {"loop on itself", [](Volume&, FatTable& t, uint16_t c) { t.set(c, c); }},
        {"next cluster out of range", [](Volume&, FatTable& t, uint16_t c) { t.set(c + 1u, 0xFFF0); }},
        {"next cluster free", [](Volume&, FatTable& t, uint16_t c) { t.set(c + 1u, 0); }},
        {"bad cluster mark", [](Volume&, FatTable& t, uint16_t c) { t.set(c, 0xFFF7); }},
        {"ends early", [](Volume&, FatTable& t, uint16_t c) { t.set(c + 1u, 0xFFFF); }},
        {"first cluster out of range",
         [](Volume& v, FatTable&, uint16_t) {
             patch_entry(v, 0, 0, [](RawEntry& r) { put16(r.data() + DIR_FstClusLO, 0xFFEE); });
         }},
        {"first cluster 1",
         [](Volume& v, FatTable&, uint16_t) {
             patch_entry(v, 0, 0, [](RawEntry& r) { put16(r.data() + DIR_FstClusLO, 1); });
         }},
        {"size beyond the chain",
         [](Volume& v, FatTable&, uint16_t) {
             patch_entry(v, 0, 0, [](RawEntry& r) { put32(r.data() + DIR_FileSize, 7000); });
         }},
    };
    const auto clean = test::read_bytes(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_bytes(path, clean);
        patch([&](Volume& v, FatTable& t) { c.change(v, t, a_cluster(v)); });
        EXPECT_EQ(read_a(), -1);
    }

    // The part before the fault still reads.
    test::write_bytes(path, clean);
    patch([](Volume& v, FatTable& t) { t.set(a_cluster(v) + 1u, a_cluster(v)); });
    auto fs = mount();
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->open(0, 0, f), 0);
    uint8_t buffer[4096];
    EXPECT_EQ(f->read(0, buffer, sizeof buffer), 4096);
    // Replacing the damaged file works; of its chain, what no other entry
    // reaches is freed.
    std::unique_ptr<pc::OpenFile> w;
    ASSERT_EQ(fs->create(0, dos_name("A.DAT"), 0, ATTR_ARCHIVE, w), 0);
    ASSERT_EQ(w->write(0, reinterpret_cast<const uint8_t*>(DATA.data()), 5000), 5000);
    EXPECT_EQ(w->commit(0, 0), 0);
    EXPECT_EQ(read_a(), 5000);
}

// A replaced file's old chain is freed only as far as its size needs and
// never where another entry's chain, in any directory, reaches; the rest
// stays allocated as lost clusters.
TEST_F(FatHostileTest, ReplacingAFileFreesOnlyClustersItAloneHolds) {
    {
        auto fs = mount();
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->create(sub, dos_name("B.DAT"), -1, ATTR_ARCHIVE, f), 0);
        ASSERT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(DATA.data()), 5000), 5000);
        ASSERT_EQ(f->commit(0, 0), 0);
    }
    std::vector<uint32_t> a, b;
    auto chains = [&](Volume& v, FatTable& t) {
        Directory d;
        RawEntry raw;
        ASSERT_EQ(open_directory(v, sub, d), 0);
        ASSERT_EQ(read_entry(v, d, 2, raw), 0);
        ASSERT_EQ(t.chain(a_cluster(v), a), 0);
        ASSERT_EQ(t.chain(first_cluster(raw, FatType::fat16), b), 0);
    };
    patch(chains);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    const auto clean = test::read_bytes(path);
    struct Case {
        const char* what;
        std::function<void(Volume&, FatTable&)> damage;
        std::vector<bool> a_freed;   // for each cluster of A.DAT's old chain
    } cases[] = {
        {"A.DAT's chain runs on into B.DAT's", [&](Volume&, FatTable& t) { t.set(a[1], b[1]); }, {1, 1, 0}},
        {"A.DAT's entry points into B.DAT's chain",
         [&](Volume& v, FatTable&) {
             patch_entry(v, 0, 0, [&](RawEntry& r) { put16(r.data() + DIR_FstClusLO, b[0]); });
         },
         {0, 0, 0}},
        {"A.DAT's size needs one cluster of its three",
         [](Volume& v, FatTable&) {
             patch_entry(v, 0, 0, [](RawEntry& r) { put32(r.data() + DIR_FileSize, 2000); });
         },
         {1, 0, 0}},
        // The free cluster is the first the new contents get: it is theirs.
        {"A.DAT's chain runs into a free cluster",
         [&](Volume&, FatTable& t) {
             uint32_t free = 2;
             while (entry(t, free) != 0) ++free;
             t.set(a[1], free);
         },
         {1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_bytes(path, clean);
        patch(c.damage);
        {
            auto fs = mount();
            std::unique_ptr<pc::OpenFile> w;
            ASSERT_EQ(fs->create(0, dos_name("A.DAT"), 0, ATTR_ARCHIVE, w), 0);
            ASSERT_EQ(w->write(0, reinterpret_cast<const uint8_t*>(DATA.data()), 100), 100);
            ASSERT_EQ(w->commit(0, 0), 0);
        }
        patch([&](Volume& v, FatTable& t) {
            EXPECT_NE(entry(t, a_cluster(v)), 0u) << "the new A.DAT's cluster";
            for (size_t i = 0; i < b.size(); ++i) EXPECT_NE(entry(t, b[i]), 0u) << "B.DAT cluster " << i;
            for (size_t i = 0; i < a.size(); ++i)
                EXPECT_EQ(entry(t, a[i]) == 0, c.a_freed[i]) << "A.DAT cluster " << i;
        });
        auto fs = mount();
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->open(sub, 2, f), 0);
        std::string back(5000, '\0');
        EXPECT_EQ(f->read(0, reinterpret_cast<uint8_t*>(back.data()), 5000), 5000);
        EXPECT_EQ(back, DATA);
        ASSERT_EQ(fs->open(0, 0, f), 0);
        EXPECT_EQ(f->read(0, reinterpret_cast<uint8_t*>(back.data()), 100), 100);
        EXPECT_EQ(back.substr(0, 100), DATA.substr(0, 100));
    }
}

TEST_F(FatHostileTest, DirectoryCyclesAndBadDirectoryClustersAreErrors) {
    pc::Slot kind;
    pc::DirEntry e;
    uint16_t out = 0;
    const auto clean = test::read_bytes(path);
    const std::function<void(Volume&, FatTable&)> damage[] = {
        [&](Volume&, FatTable& t) { t.set(sub, sub); },      // the chain loops
        [&](Volume&, FatTable& t) { t.set(sub, 0xFFF0); },   // runs off the volume
    };
    for (const auto& change : damage) {
        test::write_bytes(path, clean);
        patch(change);
        auto fs = mount();
        EXPECT_EQ(fs->slot(sub, 0, kind, e), DOS_GENERAL_FAILURE);
        EXPECT_EQ(fs->child_dir(sub, dos_name(".."), out), DOS_GENERAL_FAILURE);
        std::unique_ptr<pc::OpenFile> f;
        EXPECT_EQ(fs->create(sub, dos_name("NEW"), -1, 0, f), DOS_GENERAL_FAILURE);
    }

    // Entries that lead back to the directory itself or to nothing.
    test::write_bytes(path, clean);
    patch([&](Volume& v, FatTable&) {
        patch_entry(v, sub, 0, [&](RawEntry& r) { memcpy(&r[0], "SELF       ", 11); });   // "." renamed
        patch_entry(v, sub, 1,
                    [&](RawEntry& r) { put16(r.data() + DIR_FstClusLO, sub); });   // ".." is itself
        patch_entry(v, 0, 0, [](RawEntry& r) {
            r[DIR_Attr] = ATTR_DIRECTORY;
            put16(r.data() + DIR_FstClusLO, 0);
        });
        patch_entry(v, 0, 2, [](RawEntry& r) {
            memcpy(&r[0], "FAR        ", 11);
            r[DIR_Attr] = ATTR_DIRECTORY;
            put16(r.data() + DIR_FstClusLO, 0xFF00);
        });
    });
    auto fs = mount();
    for (auto [parent, name] :
         {std::pair<uint16_t, const char*>{sub, "SELF"}, {sub, ".."}, {0, "A.DAT"}, {0, "FAR"}})
        EXPECT_EQ(fs->child_dir(parent, dos_name(name), out), DOS_GENERAL_FAILURE) << name;
    EXPECT_EQ(fs->slot(0xFF00, 0, kind, e), DOS_GENERAL_FAILURE);
    EXPECT_EQ(fs->slot(1, 0, kind, e), DOS_GENERAL_FAILURE);
}

// A directory whose chain runs over nearly every cluster of the volume,
// its 65,536 slots all deleted entries but the last a search can reach
// (FFFFh marks a search that has run out): a lookup reads each
// slot once, and the chain is followed once, not for every slot.
TEST(FatHugeDirectory, LookupIsOnePassOverTheDirectory) {
    test::TempDir dir;
    const std::string path = dir.file("huge.img");
    constexpr uint32_t SECTORS = 66000, CHAIN = 65350;
    test::make_blank(path, uint64_t(SECTORS) * 512);
    {
        test::FileBlockDevice device(path, 0);
        kit::FatFormat options;
        options.total_sectors = SECTORS;
        options.sectors_per_cluster = 1;
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
    }
    uint16_t big = 0;
    ASSERT_EQ(kit::make_directory(*kit::open_fat(std::make_unique<test::FileBlockDevice>(path, 0)), 0,
                                  dos_name("BIG"), 0, 0, big),
              0);
    {
        Volume v(std::make_unique<test::FileBlockDevice>(path, 0));
        FatTable* fat = nullptr;
        ASSERT_EQ(v.table(fat), 0);
        std::vector<uint32_t> more;
        ASSERT_EQ(fat->claim(CHAIN - 1, more), 0);
        fat->set(big, more[0]);
        ASSERT_EQ(fat->flush(v.io()), 0);
        Directory d;
        ASSERT_EQ(open_directory(v, big, d), 0);
        ASSERT_EQ(d.clusters.size(), CHAIN);
        ASSERT_EQ(d.entries, 0x10000u);
        RawEntry deleted{};
        deleted[DIR_Name] = DELETED;
        std::vector<uint8_t> sector(512);
        for (uint32_t i = 0; i < 16; ++i) std::copy(deleted.begin(), deleted.end(), sector.begin() + i * 32);
        for (uint32_t c = 0; c < d.entries / ENTRIES_PER_SECTOR; ++c)
            ASSERT_EQ(v.io().write(v.layout().cluster_sector(d.clusters[c]), 1, sector.data()), 0);
        RawEntry last{};
        store_name(last, dos_name("LAST.DAT"));
        last[DIR_Attr] = ATTR_ARCHIVE;
        ASSERT_EQ(write_entry(v, d, d.entries - 2, last), 0);
    }
    auto device = std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
    test::FaultyBlockDevice* counted = device.get();
    auto fs = kit::open_fat(std::move(device));
    uint16_t index = 0;
    pc::DirEntry e;
    EXPECT_EQ(pc::lookup_name(*fs, big, dos_name("NONE.DAT"), false, index, e), DOS_FILE_NOT_FOUND);
    ASSERT_EQ(pc::lookup_name(*fs, big, dos_name("LAST.DAT"), false, index, e), 0);
    EXPECT_EQ(index, 0xFFFE);
    // The boot sector, each FAT sector of the chain once, each directory
    // sector once to find the directory's end, and once more for each lookup.
    const uint32_t fat_sectors = (CHAIN * 2 + SECTOR_SIZE - 1) / SECTOR_SIZE + 1;
    EXPECT_LE(counted->reads(), 3 * 4096u + fat_sectors + 8);
}

// A boot sector that fails the check fails every access the same way,
// including after it has been repaired underneath: the verdict stands.
TEST_F(FatHostileTest, ABadBootSectorFailsEveryAccess) {
    auto image = test::read_bytes(path);
    put16(image.data() + BPB_BytsPerSec, 1024);
    test::write_bytes(path, image);
    auto fs = mount();
    pc::Slot kind;
    pc::DirEntry e;
    uint16_t out = 0;
    std::unique_ptr<pc::OpenFile> f;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(fs->check(), DOS_GENERAL_FAILURE);
        EXPECT_EQ(fs->slot(0, 0, kind, e), DOS_GENERAL_FAILURE);
        EXPECT_EQ(fs->child_dir(0, dos_name("SUB"), out), DOS_GENERAL_FAILURE);
        EXPECT_EQ(fs->open(0, 0, f), DOS_GENERAL_FAILURE);
        EXPECT_EQ(fs->create(0, dos_name("NEW"), -1, 0, f), DOS_GENERAL_FAILURE);
        EXPECT_EQ(kit::make_directory(*fs, 0, dos_name("D"), 0, 0, out), DOS_GENERAL_FAILURE);
        put16(image.data() + BPB_BytsPerSec, 512);
        test::write_bytes(path, image);
    }

    // A boot sector that cannot be read is a read fault, every time.
    auto device = std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
    device->fail_read(1, 0x10);
    fs = kit::open_fat(std::move(device));
    EXPECT_EQ(fs->check(), DOS_READ_FAULT);
    EXPECT_EQ(fs->slot(0, 0, kind, e), DOS_READ_FAULT);
}

}   // namespace
