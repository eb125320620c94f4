// SPDX-License-Identifier: MIT
// The FAT held in memory: its sectors read when first needed, 12-bit
// packing, next-fit allocation, and flushes that keep every copy equal.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fat_edit.h"
#include "kit/fat_format.h"
#include "pc/fat/fat_volume.h"
#include "platform/dos.h"
#include "support/file_block_device.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace pc::fat;

class FatTableTest : public ::testing::Test {
protected:
    // 360K: FAT12, 2 copies of 2 sectors, 354 clusters.
    void SetUp() override { make_volume(720, 0); }

    void make_volume(uint32_t sectors, uint8_t per_cluster) {
        test::make_blank(path, uint64_t(sectors) * 512);
        test::FileBlockDevice device(path, 0);
        kit::FatFormat options;
        options.total_sectors = sectors;
        options.sectors_per_cluster = per_cluster;
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
        auto faulty =
            std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
        counter = faulty.get();
        volume = std::make_unique<Volume>(std::move(faulty));
        ASSERT_EQ(volume->table(fat), 0);
    }

    uint32_t entry(uint32_t cluster) {
        uint32_t value = 0;
        EXPECT_EQ(fat->get(cluster, value), 0);
        return value;
    }
    uint32_t free_clusters() {
        uint32_t n = 0;
        EXPECT_EQ(fat->free_count(n), 0);
        return n;
    }

    std::vector<uint8_t> fat_copy(int copy) {
        const auto image = test::read_bytes(path);
        const Layout& l = volume->layout();
        const auto* start = &image[(l.fat_start + copy * l.fat_sectors) * 512];
        return {start, start + l.fat_sectors * 512};
    }

    test::TempDir dir;
    std::string path = dir.file("fat.img");
    test::FaultyBlockDevice* counter = nullptr;
    std::unique_ptr<Volume> volume;
    FatTable* fat = nullptr;
};

TEST_F(FatTableTest, TwelveBitEntriesPackInPairs) {
    fat->set(2, 0xABC);
    fat->set(3, 0x123);
    fat->set(341, 0xFED);   // its 1.5 bytes straddle the two FAT sectors
    EXPECT_EQ(entry(2), 0xABCu);
    EXPECT_EQ(entry(3), 0x123u);
    EXPECT_EQ(entry(341), 0xFEDu);
    ASSERT_EQ(fat->flush(volume->io()), 0);
    const auto bytes = fat_copy(0);
    EXPECT_EQ(bytes[3], 0xBC);
    EXPECT_EQ(bytes[4], 0x3A);
    EXPECT_EQ(bytes[5], 0x12);
    EXPECT_EQ(bytes[511], 0xD0);
    EXPECT_EQ(bytes[512], 0xFE);
    EXPECT_EQ(bytes[0], 0xFD) << "the media byte stays";
}

TEST_F(FatTableTest, AllocationIsNextFitAndWraps) {
    std::vector<uint32_t> a, b, c;
    ASSERT_EQ(fat->claim(3, a), 0);
    EXPECT_EQ(a, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(entry(2), 3u);
    EXPECT_TRUE(fat->is_end(entry(4)));
    ASSERT_EQ(fat->release({2, 3}), 0);
    ASSERT_EQ(fat->claim(2, b), 0);
    EXPECT_EQ(b, (std::vector<uint32_t>{5, 6})) << "freed clusters behind are not reused first";
    const uint32_t rest = free_clusters();
    EXPECT_EQ(fat->claim(rest + 1, c), DOS_ACCESS_DENIED);
    EXPECT_EQ(free_clusters(), rest) << "nothing taken";
    ASSERT_EQ(fat->claim(rest, c), 0);
    EXPECT_EQ(c.front(), 7);
    EXPECT_EQ(c[c.size() - 2], 2) << "wraps to the start";
    EXPECT_EQ(c.back(), 3);
    EXPECT_EQ(free_clusters(), 0u);
    std::vector<uint32_t> walked;
    ASSERT_EQ(fat->chain(c.front(), walked), 0);
    EXPECT_EQ(walked, c);
}

TEST_F(FatTableTest, FlushWritesChangedSectorsToEveryCopy) {
    std::vector<uint32_t> a;
    ASSERT_EQ(fat->claim(5, a), 0);
    const unsigned before = counter->writes();
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(counter->writes() - before, 2u) << "one sector in each of two copies";
    EXPECT_EQ(fat_copy(0), fat_copy(1));
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(counter->writes() - before, 2u) << "nothing changed, nothing written";

    // A flush cut short by a failed write, here in the second copy, puts
    // back what it wrote: the copies stay equal and as they were.
    const auto flushed = fat_copy(0);
    fat->set(341, 0x155);   // both sectors of each copy
    counter->fail_write(counter->writes() + 3, 0xCC);
    EXPECT_NE(fat->flush(volume->io()), 0);
    EXPECT_EQ(fat_copy(0), flushed);
    EXPECT_EQ(fat_copy(1), flushed);
    fat->discard();
    EXPECT_EQ(entry(341), 0u);

    // When the disk refuses that too, the copies differ; the table is read
    // again from the first, and the next flush writes every sector.
    fat->set(341, 0x155);
    counter->fail_write(counter->writes() + 3, 0xCC, true);
    EXPECT_NE(fat->flush(volume->io()), 0);
    EXPECT_NE(fat_copy(0), fat_copy(1));
    counter->fail_write(0, 0);
    ASSERT_EQ(volume->table(fat), 0);
    fat->set(100, 0xFF7);
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(fat_copy(0), fat_copy(1));
    EXPECT_EQ(entry(341), 0x155u);
}

// A commit that cannot finish writes the table back as it was.
TEST_F(FatTableTest, UndoFlushWritesTheTableBackAsItWas) {
    const auto before = fat_copy(0);
    std::vector<uint32_t> a;
    ASSERT_EQ(fat->claim(300, a), 0);   // both sectors
    ASSERT_EQ(fat->flush(volume->io()), 0);
    ASSERT_NE(fat_copy(0), before);
    ASSERT_EQ(fat->undo_flush(volume->io()), 0);
    EXPECT_EQ(fat_copy(0), before);
    EXPECT_EQ(fat_copy(1), before);
    EXPECT_EQ(free_clusters(), 354u);
    const unsigned writes = counter->writes();
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(counter->writes(), writes) << "the table on the disk is what it holds";
}

// A FAT16 volume of 65,000 clusters: a FAT of 255 sectors.
class LazyFatTest : public FatTableTest {
protected:
    void SetUp() override { make_volume(65300, 1); }
};

TEST_F(LazyFatTest, ReadsOnlyTheSectorsItsEntriesLieIn) {
    ASSERT_GT(volume->layout().fat_sectors, 200u);
    const unsigned before = counter->reads();
    std::vector<uint32_t> a;
    ASSERT_EQ(fat->claim(3, a), 0);
    uint32_t value = 0;
    ASSERT_EQ(fat->get(300, value), 0);   // the FAT's second sector
    EXPECT_EQ(counter->reads() - before, 2u);
    uint32_t available = 0;
    ASSERT_EQ(volume->available_clusters(10, available), 0);
    EXPECT_EQ(available, 10u) << "counted only as far as asked";
    EXPECT_EQ(counter->reads() - before, 2u);
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(counter->writes(), 2u) << "the one changed sector in each copy";
}

// A FAT sector that cannot be read fails the access that needs it, with
// the error of that read, and is tried again at the next.
TEST_F(LazyFatTest, ASectorThatCannotBeReadFailsTheAccessThatNeedsIt) {
    uint32_t value = 0;
    ASSERT_EQ(fat->get(2, value), 0);
    counter->fail_read(counter->reads() + 1, 0x10);
    EXPECT_EQ(fat->get(600, value), DOS_READ_FAULT);
    EXPECT_EQ(fat->get(2, value), 0) << "a sector read before stays";
    uint32_t n = 0;
    EXPECT_EQ(fat->free_count(n), 0) << "read again";
    EXPECT_EQ(n, volume->layout().cluster_count);
}

// An open whose chain reaches a FAT sector that cannot be read fails with
// the error of that read, however late in the run it comes.
TEST_F(LazyFatTest, AnOpenThatNeedsAnUnreadableSectorFailsWithItsError) {
    const std::vector<uint8_t> small(512, 1), large(300 * 512, 2);   // FAT sector 0; sectors 0 and 1
    {
        auto fs = kit::open_fat(std::make_unique<test::FileBlockDevice>(path, 0));
        for (const auto* data : {&small, &large}) {
            std::unique_ptr<pc::OpenFile> f;
            ASSERT_EQ(fs->create(0, test::dos_name(data == &small ? "SMALL.DAT" : "LARGE.DAT"), -1,
                                 ATTR_ARCHIVE, f),
                      0);
            ASSERT_EQ(f->write(0, data->data(), uint32_t(data->size())), int(data->size()));
            ASSERT_EQ(f->commit(0, 0), 0);
        }
    }
    auto faulty = std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
    test::FaultyBlockDevice* device = faulty.get();
    auto fs = kit::open_fat(std::move(faulty));
    auto slot_of = [&](const char* name) {
        for (uint16_t i = 0;; ++i) {
            pc::Slot kind;
            pc::DirEntry e;
            EXPECT_EQ(fs->slot(0, i, kind, e), 0);
            if (kind == pc::Slot::end || e.name == test::dos_name(name)) return i;
        }
    };
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->open(0, slot_of("SMALL.DAT"), f), 0);
    device->fail_read(device->reads() + 1, 0x10);
    EXPECT_EQ(fs->open(0, slot_of("LARGE.DAT"), f), DOS_READ_FAULT);
    ASSERT_EQ(fs->open(0, slot_of("LARGE.DAT"), f), 0) << "read again";
    std::vector<uint8_t> back(large.size());
    EXPECT_EQ(f->read(0, back.data(), uint32_t(back.size())), int(back.size()));
    EXPECT_TRUE(back == large);
}

// Replacing a file walks its old chain to free it: a FAT sector of that
// chain that cannot be read fails the commit with that read's error, and
// the old file stays as it was.
TEST_F(LazyFatTest, AReplaceWhoseOldChainCannotBeReadFailsWithItsError) {
    // GAP.DAT's ten clusters come first and LARGE.DAT's 300 run on into the
    // FAT's second sector; GAP.DAT, replaced by one cluster, leaves free
    // clusters in the first, so that a replace of LARGE.DAT finds room there.
    const std::vector<uint8_t> gap(10 * 512, 1), large(300 * 512, 2), one(512, 3);
    auto write_file = [&](pc::FileSystem& fs, const char* name, const std::vector<uint8_t>& data) {
        std::unique_ptr<pc::OpenFile> f;
        EXPECT_EQ(fs.create(0, test::dos_name(name), -1, ATTR_ARCHIVE, f), 0);
        EXPECT_EQ(f->write(0, data.data(), uint32_t(data.size())), int(data.size()));
        return f->commit(0, 0);
    };
    {
        auto fs = kit::open_fat(std::make_unique<test::FileBlockDevice>(path, 0));
        ASSERT_EQ(write_file(*fs, "GAP.DAT", gap), 0);
        ASSERT_EQ(write_file(*fs, "LARGE.DAT", large), 0);
        ASSERT_EQ(write_file(*fs, "GAP.DAT", one), 0);
    }
    const std::vector<uint8_t> before = test::read_bytes(path);
    {
        auto faulty =
            std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
        faulty->fail_reads_of(volume->layout().fat_start + 1, 0x10);
        auto fs = kit::open_fat(std::move(faulty));
        EXPECT_EQ(write_file(*fs, "LARGE.DAT", one), DOS_READ_FAULT);
    }
    EXPECT_TRUE(test::read_bytes(path) == before) << "nothing written";
}

}   // namespace
