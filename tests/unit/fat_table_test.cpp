// The FAT held in memory: 12-bit packing, next-fit allocation, and flushes
// that keep every copy equal.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fat_format.h"
#include "platform/pc/fat/fat_volume.h"
#include "support/file_block_device.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace pc::fat;

class FatTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_blank(path, 720 * 512);   // 360K: FAT12, 2 copies of 2 sectors, 354 clusters
        test::FileBlockDevice device(path, 0);
        kit::FatFormat options;
        options.total_sectors = 720;
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
        auto faulty =
            std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
        counter = faulty.get();
        volume = std::make_unique<Volume>(std::move(faulty));
        ASSERT_EQ(volume->table(fat), 0);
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
    EXPECT_EQ(fat->get(2), 0xABCu);
    EXPECT_EQ(fat->get(3), 0x123u);
    EXPECT_EQ(fat->get(341), 0xFEDu);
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
    std::vector<uint16_t> a, b, c;
    ASSERT_TRUE(fat->allocate(3, a));
    EXPECT_EQ(a, (std::vector<uint16_t>{2, 3, 4}));
    EXPECT_EQ(fat->get(2), 3u);
    EXPECT_TRUE(fat->is_end(fat->get(4)));
    fat->release({2, 3});
    ASSERT_TRUE(fat->allocate(2, b));
    EXPECT_EQ(b, (std::vector<uint16_t>{5, 6})) << "freed clusters behind are not reused first";
    const uint32_t rest = fat->free_count();
    EXPECT_FALSE(fat->allocate(rest + 1, c));
    EXPECT_EQ(fat->free_count(), rest) << "nothing taken";
    ASSERT_TRUE(fat->allocate(rest, c));
    EXPECT_EQ(c.front(), 7);
    EXPECT_EQ(c[c.size() - 2], 2) << "wraps to the start";
    EXPECT_EQ(c.back(), 3);
    EXPECT_EQ(fat->free_count(), 0u);
    std::vector<uint16_t> walked;
    ASSERT_EQ(fat->chain(c.front(), walked), 0);
    EXPECT_EQ(walked, c);
}

TEST_F(FatTableTest, FlushWritesChangedSectorsToEveryCopy) {
    std::vector<uint16_t> a;
    ASSERT_TRUE(fat->allocate(5, a));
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
    EXPECT_EQ(fat->get(341), 0u);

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
    EXPECT_EQ(fat->get(341), 0x155u);
}

// A commit that cannot finish writes the table back as it was.
TEST_F(FatTableTest, UndoFlushWritesTheTableBackAsItWas) {
    const auto before = fat_copy(0);
    std::vector<uint16_t> a;
    ASSERT_TRUE(fat->allocate(300, a));   // both sectors
    ASSERT_EQ(fat->flush(volume->io()), 0);
    ASSERT_NE(fat_copy(0), before);
    ASSERT_EQ(fat->undo_flush(volume->io()), 0);
    EXPECT_EQ(fat_copy(0), before);
    EXPECT_EQ(fat_copy(1), before);
    EXPECT_EQ(fat->free_count(), 354u);
    const unsigned writes = counter->writes();
    ASSERT_EQ(fat->flush(volume->io()), 0);
    EXPECT_EQ(counter->writes(), writes) << "the table on the disk is what it holds";
}

}   // namespace
