// SPDX-License-Identifier: MIT
// What FAT32 adds to the FAT file system, checked against mkfs.fat, minfo
// and fsck.fat: the FSInfo sector kept right, the reserved sectors with the
// backup boot sector left alone, clusters past 16 bits with the top 4 bits
// of their entries kept, and the one active FAT when mirroring is off.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fat_edit.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_file_system.h"
#include "platform/byte_order.h"
#include "platform/dos.h"
#include "support/file_block_device.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace pc::fat;
using test::dos_name;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + seed * 5 + (i >> 9)) & 0xFF);
    return s;
}

// A number that minfo prints as "name=value" or "name: value".
uint64_t minfo_field(const test::Volume& v, const std::string& name) {
    const std::string out = test::minfo(v);
    size_t at = out.find("\n" + name + "=");
    if (at == std::string::npos) at = out.find("\n" + name + ":");
    if (at == std::string::npos) throw std::runtime_error("minfo shows no " + name);
    return std::stoull(out.substr(at + name.size() + 2), nullptr, 0);
}

class Fat32Test : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mmd", "mlabel", "mdir", "mtype", "minfo", "fsck.fat");
        v = test::fat32_disk(dir.file("c.img"));
    }

    std::vector<uint8_t> sector(uint32_t lba) const {
        std::vector<uint8_t> bytes(512);
        EXPECT_EQ(test::FileBlockDevice(v.image, v.offset * 512).read(lba, 1, bytes.data()), 0);
        return bytes;
    }
    void put_sector(uint32_t lba, const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(test::FileBlockDevice(v.image, v.offset * 512).write(lba, 1, bytes.data()), 0);
    }
    Layout layout() const {
        Layout l;
        EXPECT_EQ(read_layout(sector(0).data(), 0, l, pc::FatTypes::with_fat32), 0);
        return l;
    }
    // The stored 32 bits of `cluster`'s entry in FAT copy `copy`.
    uint32_t stored_entry(uint32_t cluster, uint32_t copy = 0) const {
        const Layout l = layout();
        const uint32_t at = cluster * 4;
        return get32(sector(l.fat_start + copy * l.fat_sectors + at / 512).data() + at % 512);
    }
    void put_entry(uint32_t cluster, uint32_t value, uint32_t copy) const {
        const Layout l = layout();
        const uint32_t at = cluster * 4, lba = l.fat_start + copy * l.fat_sectors + at / 512;
        auto s = sector(lba);
        put32(s.data() + at % 512, value);
        put_sector(lba, s);
    }
    void set_next_free_hint(uint32_t cluster) const {
        auto info = sector(1);
        put32(info.data() + FSI_Nxt_Free, cluster);
        put_sector(1, info);
    }

    uint8_t write_file(pc::FileSystem& fs, uint16_t in, const std::string& name,
                       const std::string& contents) {
        int existing = -1;
        for (uint16_t i = 0;; ++i) {
            pc::Slot kind;
            pc::DirEntry e;
            if (uint8_t err = fs.slot(in, i, kind, e)) return err;
            if (kind == pc::Slot::end) break;
            if (kind == pc::Slot::entry && e.name == dos_name(name)) existing = i;
        }
        std::unique_ptr<pc::OpenFile> f;
        if (uint8_t err = fs.create(in, dos_name(name), existing, ATTR_ARCHIVE, f)) return err;
        const auto* bytes = reinterpret_cast<const uint8_t*>(contents.data());
        if (f->write(0, bytes, uint32_t(contents.size())) != int(contents.size())) return 0xFF;
        return f->commit(STAMP.dos_time(), STAMP.dos_date());
    }

    // Free clusters as FAT 0 has them.
    uint32_t free_in_fat() const {
        const Layout l = layout();
        uint32_t free = 0;
        for (uint32_t s = 0; s < l.fat_sectors; ++s) {
            const auto bytes = sector(l.fat_start + s);
            for (uint32_t i = 0; i < 128; ++i) {
                const uint32_t cluster = s * 128 + i;
                free += cluster >= 2 && cluster <= l.max_cluster() &&
                        (get32(bytes.data() + i * 4) & 0x0FFFFFFF) == 0;
            }
        }
        return free;
    }

    void expect_clean() const {
        std::string report;
        EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
    }

    const test::DosStamp STAMP{2001, 9, 8, 7, 6, 4};
    test::TempDir dir;
    test::Volume v;
};

TEST_F(Fat32Test, ReadsAsMinfoDescribesAndOnlyADosThatReadsFat32TakesIt) {
    test::put_file(v, "::/KERNEL.SYS", pattern(45000, 1));
    test::mlabel(v, "FAT32VOL");
    const Layout l = layout();
    EXPECT_EQ(l.type, FatType::fat32);
    EXPECT_EQ(l.root_cluster, minfo_field(v, "rootCluster"));
    EXPECT_EQ(l.fs_info, minfo_field(v, "infoSector location"));
    EXPECT_EQ(l.fat_sectors, minfo_field(v, "Big fatlen"));
    EXPECT_EQ(l.fat_count, minfo_field(v, "fats"));
    EXPECT_TRUE(l.mirrored);

    auto fs = test::open_volume(v);
    ASSERT_EQ(fs->check(), 0);
    EXPECT_TRUE(fs->is_fat32());
    auto older = kit::open_fat(std::make_unique<test::FileBlockDevice>(v.image, v.offset * 512),
                               pc::FatTypes::fat12_16);
    EXPECT_EQ(older->check(), DOS_GENERAL_FAILURE);
    EXPECT_FALSE(older->is_fat32());
    test::TempDir other;
    const test::Volume fat16 = test::fat16_disk(other.file("c.img"));
    EXPECT_FALSE(test::open_volume(fat16)->is_fat32());
}

// Every commit moves the free count by what it took and freed, and the
// hint to the cluster it took last; nothing else of the reserved region
// changes, the backup boot sector and the backup FSInfo among them.
TEST_F(Fat32Test, CommitsKeepFsInfoRightAndTheBackupBootSectorUntouched) {
    test::put_file(v, "::/IO.SYS", pattern(3000, 2));
    test::mmd(v, "::/DOS");
    test::put_file(v, "::/DOS/FORMAT.COM", pattern(20000, 3));
    const Layout l = layout();
    std::vector<std::vector<uint8_t>> reserved;
    for (uint32_t s = 0; s < l.fat_start; ++s) reserved.push_back(sector(s));
    const uint32_t free_before = get32(sector(1).data() + FSI_Free_Count);
    ASSERT_EQ(free_before, minfo_field(v, "free clusters"));

    auto fs = test::open_volume(v);
    uint16_t dos = 0;
    ASSERT_EQ(fs->child_dir(0, dos_name("DOS"), dos), 0);
    struct Step {
        uint16_t dir;
        const char* name;
        size_t size;
        int64_t taken;   // clusters, less those freed
    };
    const Step steps[] = {
        {0, "KORVELT.DAT", 1536, 3},   // a new file
        {0, "IO.SYS", 9000, 18 - 6},   // replaced by a larger one
        {dos, "FORMAT.COM", 100, 1 - 40}, {dos, "NEW.TXT", 0, 0}, {0, "IO.SYS", 0, -18},   // cut to nothing
    };
    int64_t expected = free_before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string contents = pattern(step.size, unsigned(step.size));
        ASSERT_EQ(write_file(*fs, step.dir, step.name, contents), 0);
        expected -= step.taken;
        const auto info = sector(1);
        EXPECT_EQ(get32(info.data() + FSI_Free_Count), uint64_t(expected));
        EXPECT_EQ(minfo_field(v, "free clusters"), uint64_t(expected));
        expect_clean();
        EXPECT_EQ(test::mtype(v, std::string(step.dir ? "::/DOS/" : "::/") + step.name), contents);
        for (uint32_t s = 0; s < l.fat_start; ++s) {
            if (s == l.fs_info) continue;
            EXPECT_EQ(sector(s), reserved[s]) << "reserved sector " << s;
        }
    }
    // The last cluster taken is the hint: KORVELT.DAT's three at the volume's
    // start, then IO.SYS's eighteen after them, then FORMAT.COM's one.
    const uint32_t hint = get32(sector(1).data() + FSI_Nxt_Free);
    EXPECT_EQ(stored_entry(hint) & 0x0FFFFFFF, 0x0FFFFFFFu) << "a chain's end";
    EXPECT_GT(hint, 3u + 18);
}

// A commit whose write fails at any step leaves FSInfo counting what the
// table holds: before the entry is switched the volume is as it was; after
// it, the new file stands and what could not be freed stays taken.
TEST_F(Fat32Test, AFailedWriteAtAnyStepOfACommitLeavesFsInfoRight) {
    test::put_file(v, "::/OLD.DAT", pattern(4000, 9));
    const std::string old_listing = test::mdir_a(v);
    const auto clean = test::read_bytes(v.image);
    // Data (one cluster), FAT 0, FAT 1, FSInfo, the entry; then freeing:
    // FAT 0, FAT 1, FSInfo.
    for (unsigned fail = 1; fail <= 8; ++fail) {
        SCOPED_TRACE("write " + std::to_string(fail) + " fails");
        test::write_bytes(v.image, clean);
        auto device = std::make_unique<test::FaultyBlockDevice>(
            std::make_unique<test::FileBlockDevice>(v.image, v.offset * 512));
        device->fail_write(fail, BIOS_WRITE_FAULT);
        auto fs = kit::open_fat(std::move(device));
        const uint8_t err = write_file(*fs, 0, "OLD.DAT", pattern(500, 10));
        const bool switched = fail >= 6;
        EXPECT_EQ(err == 0, switched);
        EXPECT_EQ(get32(sector(1).data() + FSI_Free_Count), free_in_fat());
        EXPECT_TRUE(test::mtype(v, "::/OLD.DAT") == (switched ? pattern(500, 10) : pattern(4000, 9)));
        if (!switched) {
            EXPECT_EQ(test::mdir_a(v), old_listing);
            expect_clean();
        }
    }
}

// A file given clusters on both sides of 65536 stores the high half in its
// entry's DIR_FstClusHI, a directory there gets an id of 16 bits all the
// same, and the 4 bits above an entry's 28 stay as they were.
TEST_F(Fat32Test, ClustersPastSixteenBitsAndTheTopBitsOfTheirEntries) {
    const uint32_t start = 65530;
    for (uint32_t c = start + 1; c < start + 40; ++c)
        for (uint32_t copy = 0; copy < 2; ++copy) put_entry(c, 0xA0000000, copy);
    set_next_free_hint(start);
    {
        auto fs = test::open_volume(v);
        uint16_t high = 0;
        ASSERT_EQ(kit::make_directory(*fs, 0, dos_name("HIGH"), 0, 0, high), 0);
        EXPECT_NE(high, 0);
        ASSERT_EQ(write_file(*fs, high, "BIG.DAT", pattern(5000, 4)), 0);
        ASSERT_EQ(write_file(*fs, 0, "ROOT.DAT", pattern(700, 5)), 0);
    }
    EXPECT_EQ(test::mtype(v, "::/HIGH/BIG.DAT"), pattern(5000, 4));
    EXPECT_EQ(test::mtype(v, "::/ROOT.DAT"), pattern(700, 5));
    const auto listed = test::parse_mdir(test::mdir_a(v, "::/HIGH"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2], (test::MdirEntry{"BIG.DAT", false, 5000, "2001-09-08", "07:06"}));
    // HIGH's cluster, BIG.DAT's ten (65532 to 65541) and ROOT.DAT's two.
    for (uint32_t c = start + 1; c <= start + 13; ++c) {
        SCOPED_TRACE(c);
        const uint32_t want = c == start + 1 || c == start + 11 || c == start + 13 ? 0x0FFFFFFF : c + 1;
        for (uint32_t copy = 0; copy < 2; ++copy) EXPECT_EQ(stored_entry(c, copy), 0xA0000000 | want);
    }
    EXPECT_EQ(stored_entry(start + 14), 0xA0000000u) << "free, as it was";
    expect_clean();

    // What mtools puts there reads back the same way.
    set_next_free_hint(66000);
    test::mmd(v, "::/HIGH/MT");
    test::put_file(v, "::/HIGH/MT/M.TXT", pattern(1500, 6));
    auto fs = test::open_volume(v);
    uint16_t high = 0, mt = 0, up = 0;
    ASSERT_EQ(fs->child_dir(0, dos_name("HIGH"), high), 0);
    ASSERT_EQ(fs->child_dir(high, dos_name("MT"), mt), 0);
    EXPECT_NE(mt, high);
    ASSERT_EQ(fs->child_dir(mt, dos_name(".."), up), 0);
    EXPECT_EQ(up, high);
    ASSERT_EQ(fs->child_dir(high, dos_name(".."), up), 0);
    EXPECT_EQ(up, 0);
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->open(mt, 2, f), 0);
    EXPECT_EQ(test::read_all(*f), pattern(1500, 6));
}

// With BPB_ExtFlags naming FAT 1 alone, the table is read from it and
// written to it, and FAT 0 is left as it was.
TEST_F(Fat32Test, OnlyTheActiveFatWhenMirroringIsOff) {
    test::put_file(v, "::/OLD.TXT", pattern(2000, 7));
    auto boot = sector(0);
    put16(boot.data() + BPB_ExtFlags, EXT_FLAGS_ONE_FAT | 1);
    put_sector(0, boot);
    const Layout l = layout();
    // FAT 0 says OLD.TXT's chain ends at once: a read through it would fail.
    const uint32_t old_first = 3;
    ASSERT_EQ(stored_entry(old_first, 1), old_first + 1);
    put_entry(old_first, 0x0FFFFFFF, 0);
    std::vector<std::vector<uint8_t>> fat0;
    for (uint32_t s = 0; s < l.fat_sectors; ++s) fat0.push_back(sector(l.fat_start + s));

    auto fs = test::open_volume(v);
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->open(0, 0, f), 0);
    EXPECT_EQ(test::read_all(*f), pattern(2000, 7));
    ASSERT_EQ(write_file(*fs, 0, "NEW.TXT", pattern(3000, 8)), 0);
    for (uint32_t s = 0; s < l.fat_sectors; ++s)
        ASSERT_EQ(sector(l.fat_start + s), fat0[s]) << "FAT 0 sector " << s;
    fs = test::open_volume(v);
    ASSERT_EQ(fs->open(0, 1, f), 0);
    EXPECT_EQ(test::read_all(*f), pattern(3000, 8));
}

}   // namespace
