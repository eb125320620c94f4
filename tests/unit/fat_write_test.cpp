// SPDX-License-Identifier: MIT
// Files written through the FAT file system are committed only at commit,
// read back with mtools, and leave volumes that fsck.fat finds clean.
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

using test::dos_name;

const test::DosStamp STAMP{2003, 4, 5, 6, 7, 8};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

int index_of(pc::FileSystem& fs, uint16_t dir, const std::string& name) {
    for (uint16_t i = 0;; ++i) {
        pc::Slot kind;
        pc::DirEntry e;
        if (fs.slot(dir, i, kind, e) != 0 || kind == pc::Slot::end) return -1;
        if (kind == pc::Slot::entry && e.name == dos_name(name)) return i;
    }
}

// Writes `contents` in uneven pieces, as a program's buffered writes come.
int write_pieces(pc::OpenFile& f, const std::string& contents) {
    size_t at = 0, piece = 1;
    while (at < contents.size()) {
        const uint32_t n = uint32_t(std::min(piece, contents.size() - at));
        const int got = f.write(uint32_t(at), reinterpret_cast<const uint8_t*>(contents.data() + at), n);
        if (got < 0) return got;
        at += size_t(got);
        if (uint32_t(got) < n) break;
        piece = piece * 3 + 1;
    }
    return int(at);
}

uint8_t create_file(pc::FileSystem& fs, uint16_t dir, const std::string& name, int existing,
                    const std::string& contents, uint8_t attrib = ATTR_ARCHIVE) {
    std::unique_ptr<pc::OpenFile> f;
    if (uint8_t err = fs.create(dir, dos_name(name), existing, attrib, f)) return err;
    if (write_pieces(*f, contents) != int(contents.size())) return 0xFF;
    return f->commit(STAMP.dos_time(), STAMP.dos_date());
}

uint64_t bytes_free(const test::Volume& v) {
    const std::string out = test::mdir_a(v);
    const size_t end = out.find(" bytes free");
    const size_t start = out.rfind('\n', end) + 1;
    std::string digits;
    for (size_t i = start; i < end; ++i)
        if (isdigit(static_cast<unsigned char>(out[i]))) digits += out[i];
    return std::stoull(digits);
}

pc::fat::Layout layout_of(const std::vector<uint8_t>& image, uint64_t offset) {
    pc::fat::Layout l;
    EXPECT_EQ(pc::fat::read_layout(&image[offset * 512], 0, l, pc::FatTypes::with_fat32), 0);
    return l;
}

void expect_fat_copies_equal(const test::Volume& v) {
    const auto image = test::read_bytes(v.image);
    const auto l = layout_of(image, v.offset);
    const size_t bytes = size_t(l.fat_sectors) * 512, first = size_t(v.offset + l.fat_start) * 512;
    for (uint32_t copy = 1; copy < l.fat_count; ++copy)
        EXPECT_EQ(memcmp(&image[first], &image[first + copy * bytes], bytes), 0) << "FAT copy " << copy;
}

// The first cluster stored in root entry `index`, of the root's first
// cluster on FAT32.
uint32_t root_cluster(const test::Volume& v, int index) {
    const auto image = test::read_bytes(v.image);
    const auto l = layout_of(image, v.offset);
    const uint32_t root = l.fat32() ? l.cluster_sector(l.root_cluster) : l.root_start;
    const uint8_t* entry = &image[(v.offset + root) * 512 + size_t(index) * 32];
    return uint32_t(get16(entry + 20)) << 16 | get16(entry + 26);
}

void expect_clean(const test::Volume& v) {
    std::string report;
    EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
    expect_fat_copies_equal(v);
}

struct Kind {
    const char* name;
    test::Volume (*build)(const test::TempDir&);
    bool root_grows = false;   // FAT32's root is a chain
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const Kind KINDS[] = {
    {"floppy_1440", [](const test::TempDir& d) { return test::floppy_volume(d.file("a.img"), "1440"); }},
    {"fat16_partition_at_63", [](const test::TempDir& d) { return test::fat16_disk(d.file("c.img")); }},
    {"fat32_partition_at_63", [](const test::TempDir& d) { return test::fat32_disk(d.file("c.img")); }, true},
};

class FatWriteTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!test::missing_tools({"mkfs.fat", "sfdisk", "mcopy", "mmd", "mdir", "mtype", "fsck.fat"}).empty())
            GTEST_SKIP() << "dosfstools, mtools and sfdisk are needed";
        v = GetParam().build(dir);
    }
    test::TempDir dir;
    test::Volume v;
};

TEST_P(FatWriteTest, CommittedFilesReadBackWithMtools) {
    test::mmd(v, "::/SUB");
    auto fs = test::open_volume(v);
    uint16_t sub = 0;
    ASSERT_EQ(fs->child_dir(0, dos_name("SUB"), sub), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"EMPTY.DAT", ""},
        {"ONE.DAT", "x"},
        {"SECTOR.DAT", pattern(512, 1)},
        {"CLUSTER.DAT", pattern(2049, 2)},
        {"LARGE.DAT", pattern(70001, 3)},
    };
    for (const auto& [name, contents] : files) {
        ASSERT_EQ(create_file(*fs, 0, name, -1, contents), 0) << name;
        ASSERT_EQ(create_file(*fs, sub, name, -1, contents), 0) << name;
    }
    // Read back by the same file system too, through a fresh mount.
    fs = test::open_volume(v);
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::mtype(v, "::/" + name), contents);
        EXPECT_EQ(test::mtype(v, "::/SUB/" + name), contents);
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->open(0, uint16_t(index_of(*fs, 0, name)), f), 0);
        EXPECT_EQ(test::read_all(*f), contents);
    }
    EXPECT_EQ(root_cluster(v, index_of(*fs, 0, "EMPTY.DAT")), 0);
    for (const auto& e : test::parse_mdir(test::mdir_a(v, "::/SUB"))) {
        if (e.directory) continue;
        EXPECT_EQ(e.date, "2003-04-05") << e.name;
        EXPECT_EQ(e.time, "06:07") << e.name;
    }
    for (const auto& m : test::mattrib_list(v, "::/"))
        EXPECT_EQ(m.attrib, m.name == "SUB" ? 0 : ATTR_ARCHIVE) << m.name;
    expect_clean(v);
}

TEST_P(FatWriteTest, ReplacingAFileFreesItsOldClustersOnlyAtCommit) {
    test::put_file(v, "::/FIRST.TXT", "first");
    test::put_file(v, "::/BIG.DAT", pattern(60000, 4));
    const uint64_t free_before = bytes_free(v);
    auto fs = test::open_volume(v);
    const int big = index_of(*fs, 0, "BIG.DAT");
    ASSERT_GE(big, 0);

    const auto image_before = test::read_bytes(v.image);
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->create(0, dos_name("BIG.DAT"), big, ATTR_ARCHIVE | ATTR_HIDDEN, f), 0);
    const std::string replacement = pattern(3000, 5);
    ASSERT_EQ(write_pieces(*f, replacement), 3000);
    EXPECT_EQ(test::read_bytes(v.image), image_before) << "nothing is written before commit";
    EXPECT_EQ(test::mtype(v, "::/BIG.DAT"), pattern(60000, 4));
    ASSERT_EQ(f->commit(STAMP.dos_time(), STAMP.dos_date()), 0);

    EXPECT_EQ(index_of(*fs, 0, "BIG.DAT"), big) << "rewritten in place";
    EXPECT_EQ(test::mtype(v, "::/BIG.DAT"), replacement);
    const uint64_t cluster = test::read_bytes(v.image)[v.offset * 512 + 13] * 512u;
    EXPECT_EQ(bytes_free(v), free_before + (60000 + cluster - 1) / cluster * cluster -
                                 (3000 + cluster - 1) / cluster * cluster);
    const auto listed = test::parse_mdir(test::mdir_a(v));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], (test::MdirEntry{"BIG.DAT", false, 3000, "2003-04-05", "06:07"}));
    EXPECT_EQ(test::mattrib_list(v)[1].attrib, ATTR_ARCHIVE | ATTR_HIDDEN);
    expect_clean(v);

    // Cut to nothing: the entry keeps no cluster.
    ASSERT_EQ(create_file(*fs, 0, "BIG.DAT", big, ""), 0);
    EXPECT_EQ(root_cluster(v, big), 0);
    expect_clean(v);
}

TEST_P(FatWriteTest, DirectoriesAndAttributesForVolumeBuilders) {
    auto fs = test::open_volume(v);
    uint16_t dos = 0, sub = 0;
    ASSERT_EQ(kit::make_directory(*fs, 0, dos_name("DOS"), STAMP.dos_time(), STAMP.dos_date(), dos), 0);
    ASSERT_EQ(kit::make_directory(*fs, dos, dos_name("SUB"), STAMP.dos_time(), STAMP.dos_date(), sub), 0);
    uint16_t seen = 0;
    EXPECT_EQ(fs->child_dir(dos, dos_name("SUB"), seen), 0);
    EXPECT_EQ(seen, sub);
    EXPECT_EQ(fs->child_dir(sub, dos_name(".."), seen), 0);
    EXPECT_EQ(seen, dos);
    EXPECT_EQ(kit::make_directory(*fs, 0, dos_name("DOS"), 0, 0, seen), DOS_ACCESS_DENIED);
    ASSERT_EQ(create_file(*fs, sub, "IN.TXT", -1, "inside"), 0);
    ASSERT_EQ(create_file(*fs, 0, "IO.SYS", -1, "io"), 0);
    const int io = index_of(*fs, 0, "IO.SYS");
    EXPECT_EQ(kit::set_attributes(*fs, 0, uint16_t(io), ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM), 0);
    EXPECT_EQ(kit::set_attributes(*fs, 0, uint16_t(io), ATTR_DIRECTORY), DOS_ACCESS_DENIED);
    EXPECT_EQ(kit::set_attributes(*fs, 0, uint16_t(index_of(*fs, 0, "DOS")), 0), DOS_ACCESS_DENIED);

    EXPECT_EQ(test::mtype(v, "::/DOS/SUB/IN.TXT"), "inside");
    const auto listed = test::parse_mdir(test::mdir_a(v, "::/DOS/SUB"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (test::MdirEntry{".", true, 0, "2003-04-05", "06:07"}));
    EXPECT_EQ(listed[1].name, "..");
    EXPECT_EQ(test::mattrib_list(v)[1].attrib, ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM);
    expect_clean(v);
}

TEST_P(FatWriteTest, AFullSubdirectoryGrowsAFullRootRefuses) {
    auto fs = test::open_volume(v);
    uint16_t sub = 0;
    ASSERT_EQ(kit::make_directory(*fs, 0, dos_name("SUB"), 0, 0, sub), 0);
    // One slot is the directory's, every other one a file; FAT32's root
    // takes as many as the subdirectory and grows by clusters as it does.
    const uint32_t root_entries =
        GetParam().root_grows ? 201 : get16(test::read_bytes(v.image).data() + v.offset * 512 + 17);
    for (uint32_t i = 1; i < root_entries; ++i)
        ASSERT_EQ(create_file(*fs, 0, "R" + std::to_string(i), -1, ""), 0) << i;
    std::unique_ptr<pc::OpenFile> f;
    EXPECT_EQ(fs->create(0, dos_name("ONEMORE"), -1, 0, f), GetParam().root_grows ? 0 : DOS_ACCESS_DENIED);
    f.reset();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(create_file(*fs, sub, "S" + std::to_string(i), -1, "s"), 0) << i;
    EXPECT_EQ(test::parse_mdir(test::mdir_a(v, "::/SUB")).size(), 202u);
    EXPECT_EQ(test::mtype(v, "::/SUB/S199"), "s");
    if (GetParam().root_grows) {
        EXPECT_EQ(test::parse_mdir(test::mdir_a(v)).size(), 201u);
        EXPECT_EQ(test::mtype(v, "::/R200"), "");
    }
    expect_clean(v);
}

INSTANTIATE_TEST_SUITE_P(Images, FatWriteTest, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

class FatFullAndFailingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::missing_tools({"mkfs.fat", "mcopy", "mdir", "mtype", "fsck.fat"}).empty())
            GTEST_SKIP() << "dosfstools and mtools are needed";
        v = test::floppy_volume(dir.file("a.img"), "360");
        test::put_file(v, "::/KEEP.TXT", pattern(5000, 6));
    }
    test::TempDir dir;
    test::Volume v;
};

TEST_F(FatFullAndFailingTest, AFullVolumeTakesWhatFitsAndChangesNothingUncommitted) {
    const uint64_t room = bytes_free(v);
    const auto before = test::read_bytes(v.image);
    {
        auto fs = test::open_volume(v);
        std::unique_ptr<pc::OpenFile> f, g;
        ASSERT_EQ(fs->create(0, dos_name("KEEP.TXT"), 0, ATTR_ARCHIVE, f), 0);
        const std::string too_much = pattern(size_t(room) + 4000, 7);
        EXPECT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(too_much.data()), uint32_t(too_much.size())),
                  int(room))
            << "the old file's clusters are not free until commit";
        // Space promised to one file being written is not given to another.
        ASSERT_EQ(fs->create(0, dos_name("OTHER.TXT"), -1, ATTR_ARCHIVE, g), 0);
        EXPECT_EQ(g->write(0, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    }
    EXPECT_EQ(test::read_bytes(v.image), before) << "files dropped without commit write nothing";

    auto fs = test::open_volume(v);
    ASSERT_EQ(create_file(*fs, 0, "FILL.DAT", -1, pattern(size_t(room), 8)), 0);
    EXPECT_EQ(bytes_free(v), 0u);
    EXPECT_EQ(test::mtype(v, "::/FILL.DAT"), pattern(size_t(room), 8));
    expect_clean(v);
}

// The boot sector, the FATs and the root directory: all of the volume but
// the contents of its clusters.
std::vector<uint8_t> metadata(const std::vector<uint8_t>& image) {
    const auto l = layout_of(image, 0);
    return {image.begin(), image.begin() + long(l.data_start) * 512};
}

// Each write of a commit failing in turn: the commit reports it, and until
// the entry is switched it puts back what it wrote, so that the volume is
// as it was (its free clusters aside). Past the switch only the freeing of
// the old clusters can fail.
TEST_F(FatFullAndFailingTest, ACommitThatMeetsAFailedWriteLeavesTheOldFile) {
    const auto base = test::read_bytes(v.image);
    const auto l = layout_of(base, 0);
    const std::string replacement = pattern(9000, 9);
    unsigned kept_old = 0, failed_after_switch = 0;
    bool committed = false;
    for (unsigned n = 1; !committed && n < 50; ++n) {
        SCOPED_TRACE(n);
        test::write_bytes(v.image, base);
        auto device =
            std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(v.image, 0));
        const test::FaultyBlockDevice& watch = *device;
        device->fail_write(n, n % 2 ? 0x03 : 0xCC);
        auto fs = pc::open_fat_volume(std::move(device));
        ::testing::internal::CaptureStderr();
        const uint8_t err = create_file(*fs, 0, "KEEP.TXT", 0, replacement);
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::string now = test::mtype(v, "::/KEEP.TXT");
        if (watch.writes() < n) {
            // Every write went through.
            EXPECT_EQ(err, 0);
            EXPECT_EQ(said, "");
            committed = true;
        } else if (err) {
            EXPECT_EQ(err, n % 2 ? DOS_WRITE_PROTECTED : DOS_GENERAL_FAILURE);
            EXPECT_EQ(now, pattern(5000, 6));
            EXPECT_EQ(failed_after_switch, 0u) << "the old file came back";
            EXPECT_EQ(metadata(test::read_bytes(v.image)), metadata(base));
            expect_clean(v);
            ++kept_old;
        } else {
            // Once the entry is switched the file is the new one, and the
            // close says so; old clusters not freed are lost clusters,
            // and the error stream says why.
            EXPECT_EQ(now, replacement);
            EXPECT_EQ(said, std::string("korvelt: the old clusters of KEEP.TXT were not freed (") +
                                (n % 2 ? "the disk is write-protected" : "a write failed") +
                                "): they stay lost until fsck.fat frees them\n");
            ++failed_after_switch;
        }
    }
    ASSERT_TRUE(committed);
    EXPECT_GE(kept_old, 9u + 2u) << "data clusters and FAT copies come before the entry";
    EXPECT_LE(failed_after_switch, l.fat_count * l.fat_sectors);
    EXPECT_EQ(test::mtype(v, "::/KEEP.TXT"), replacement);
    expect_clean(v);
}

// A flush that fails is a failed step: the commit puts back what it wrote.
TEST_F(FatFullAndFailingTest, ACommitWhoseFlushFailsPutsBackWhatItWrote) {
    const auto base = test::read_bytes(v.image);
    for (unsigned n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        test::write_bytes(v.image, base);
        auto device =
            std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(v.image, 0));
        device->fail_flush(n, 0xCC);
        auto fs = pc::open_fat_volume(std::move(device));
        EXPECT_EQ(create_file(*fs, 0, "KEEP.TXT", 0, pattern(9000, 9)), DOS_GENERAL_FAILURE);
        fs.reset();
        EXPECT_EQ(test::mtype(v, "::/KEEP.TXT"), pattern(5000, 6));
        EXPECT_EQ(metadata(test::read_bytes(v.image)), metadata(base));
        expect_clean(v);
    }
}

// The order of a commit that replaces a file, as the disk sees it: the new
// data, a flush, the FAT copies, a flush, the entry, a flush, and only then
// the old clusters freed in the FAT copies, and a last flush.
TEST_F(FatFullAndFailingTest, EachStepOfACommitIsFlushedBeforeTheNext) {
    auto device =
        std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(v.image, 0));
    const test::FaultyBlockDevice& watch = *device;
    auto fs = pc::open_fat_volume(std::move(device));
    ASSERT_EQ(create_file(*fs, 0, "KEEP.TXT", 0, pattern(9000, 9)), 0);
    const auto l = layout_of(test::read_bytes(v.image), 0);
    std::string steps;
    for (const auto& r : watch.requests()) {
        const char step = r.flush ? '|' : r.lba >= l.data_start ? 'd' : r.lba >= l.root_start ? 'e' : 'f';
        if (steps.empty() || steps.back() != step || step == '|') steps += step;
    }
    EXPECT_EQ(steps, "d|f|e|f|");
    expect_clean(v);
}

// Two handles created for one new name: the second to close replaces the
// first one's file instead of adding an entry of the same name.
TEST_F(FatFullAndFailingTest, TwoCreatesOfOneNewNameLeaveOneFile) {
    auto fs = test::open_volume(v);
    std::unique_ptr<pc::OpenFile> first, second;
    const pc::DirName name = test::dos_name("TWICE.TXT");
    ASSERT_EQ(fs->create(0, name, -1, 0x20, first), 0);
    ASSERT_EQ(fs->create(0, name, -1, 0x20, second), 0);
    const std::string a = pattern(3000, 1), b = pattern(700, 2);
    ASSERT_EQ(first->write(0, reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size())), int(a.size()));
    ASSERT_EQ(second->write(0, reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size())),
              int(b.size()));
    ASSERT_EQ(first->commit(0, 0x21), 0);
    ASSERT_EQ(second->commit(0, 0x21), 0);
    first.reset();
    second.reset();
    fs.reset();
    EXPECT_EQ(test::mtype(v, "::/TWICE.TXT"), b);
    expect_clean(v);
}

// New entries take the lowest free slot, a deleted one before the end; a
// name beginning with E5h is stored with 05h so it is not taken as deleted.
TEST_F(FatFullAndFailingTest, NewEntriesTakeTheLowestFreeSlot) {
    REQUIRE_TOOLS("mdel");
    test::put_file(v, "::/B.TXT", "b");
    test::put_file(v, "::/C.TXT", "c");
    test::run_tool_ok({"mdel", "-i", v.mtools_image(), "::/B.TXT"});
    auto fs = test::open_volume(v);
    ASSERT_EQ(create_file(*fs, 0, "D.TXT", -1, "d"), 0);
    EXPECT_EQ(index_of(*fs, 0, "D.TXT"), 1);
    pc::DirName e5 = dos_name("X.TXT");
    e5[0] = 0xE5;
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->create(0, e5, -1, ATTR_ARCHIVE, f), 0);
    ASSERT_EQ(f->commit(0, 0), 0);
    pc::Slot kind;
    pc::DirEntry e;
    ASSERT_EQ(fs->slot(0, 3, kind, e), 0);
    EXPECT_EQ(kind, pc::Slot::entry);
    EXPECT_EQ(e.name, e5);
    const auto image = test::read_bytes(v.image);
    EXPECT_EQ(image[(v.offset + layout_of(image, v.offset).root_start) * 512 + 3 * 32], 0x05);
    EXPECT_EQ(test::mtype(v, "::/D.TXT"), "d");
    expect_clean(v);
}

TEST_F(FatFullAndFailingTest, ReadFailuresAreReadFaults) {
    auto device =
        std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(v.image, 0));
    auto* faults = device.get();
    auto fs = pc::open_fat_volume(std::move(device));
    faults->fail_read(2, 0x10);   // the first sector of the root
    pc::Slot kind;
    pc::DirEntry e;
    EXPECT_EQ(fs->slot(0, 0, kind, e), DOS_READ_FAULT);
    ASSERT_EQ(fs->slot(0, 0, kind, e), 0);
    std::unique_ptr<pc::OpenFile> f;
    ASSERT_EQ(fs->open(0, 0, f), 0);
    faults->fail_read(faults->reads() + 1, 0x10, true);
    uint8_t buffer[100];
    EXPECT_EQ(f->read(0, buffer, sizeof buffer), -1);
}

}   // namespace
