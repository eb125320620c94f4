// SPDX-License-Identifier: MIT
// Volumes made by mkfs.fat, sfdisk and mtools read as mdir, mattrib and
// mtype describe them.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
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

using test::dos_name;

struct Listed {
    std::vector<test::MdirEntry> entries;   // live entries but the label, as mdir shows them
    std::map<std::string, uint8_t> attribs;
    std::vector<pc::DirEntry> labels;
    int skipped = 0;
};

Listed list(pc::FileSystem& fs, uint16_t dir) {
    Listed out;
    for (uint16_t i = 0;; ++i) {
        pc::Slot kind;
        pc::DirEntry e;
        EXPECT_EQ(fs.slot(dir, i, kind, e), 0) << "slot " << i;
        if (kind == pc::Slot::end) break;
        if (kind == pc::Slot::skip) {
            ++out.skipped;
            continue;
        }
        if (e.attrib & ATTR_VOLUME) {
            out.labels.push_back(e);
            continue;
        }
        char date[16], time[8];
        snprintf(date, sizeof date, "%04d-%02d-%02d", (e.date >> 9) + 1980, (e.date >> 5) & 15, e.date & 31);
        snprintf(time, sizeof time, "%02d:%02d", e.time >> 11, (e.time >> 5) & 63);
        const std::string name = test::dotted_name(e.name);
        out.entries.push_back({name, (e.attrib & ATTR_DIRECTORY) != 0, e.size, date, time});
        out.attribs[name] = e.attrib & 0x27;
    }
    return out;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return s;
}

struct Kind {
    const char* name;
    test::Volume (*build)(const test::TempDir&);
};

const Kind KINDS[] = {
    {"floppy_1440", [](const test::TempDir& d) { return test::floppy_volume(d.file("a.img"), "1440"); }},
    {"floppy_360", [](const test::TempDir& d) { return test::floppy_volume(d.file("a.img"), "360"); }},
    {"fat16_partition_at_63", [](const test::TempDir& d) { return test::fat16_disk(d.file("c.img")); }},
    {"partitionless_fat12",
     [](const test::TempDir& d) {
         test::Volume v{d.file("c.img"), 0};
         test::make_blank(v.image, 10 << 20);
         test::format_at(v, 20480, {"-F", "12", "-s", "8"});
         return v;
     }},
    {"fat32_partition_at_63", [](const test::TempDir& d) { return test::fat32_disk(d.file("c.img")); }},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class FatReadTest : public ::testing::TestWithParam<Kind> {};

TEST_P(FatReadTest, SlotsAndContentsMatchMtools) {
    REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mattrib", "mlabel", "mmd", "mdir", "mdel", "mtype");
    test::TempDir dir;
    const test::Volume v = GetParam().build(dir);
    std::map<std::string, std::string> files = {
        {"IO.SYS", pattern(40000, 1)},       {"MSDOS.SYS", pattern(1, 2)},
        {"COMMAND.COM", pattern(54645, 3)},  {"EMPTY.TXT", ""},
        {"SUB/INNER.DAT", pattern(3000, 4)},
    };
    test::put_file(v, "::/IO.SYS", files["IO.SYS"], {1993, 5, 31, 6, 20, 0});
    test::put_file(v, "::/MSDOS.SYS", files["MSDOS.SYS"], {1994, 5, 31, 6, 22, 58});
    test::put_file(v, "::/GONE.TXT", "deleted", {});
    test::put_file(v, "::/COMMAND.COM", files["COMMAND.COM"], {2010, 12, 31, 23, 59, 0});
    test::put_file(v, "::/Long file name.txt", "long", {2000, 2, 29, 0, 0, 0});
    test::put_file(v, "::/EMPTY.TXT", "", {1980, 1, 1, 0, 0, 0});
    test::run_tool_ok({"mdel", "-i", v.mtools_image(), "::/GONE.TXT"});
    test::mattrib(v, {"+h", "+s", "+r"}, "::/IO.SYS");
    test::mattrib(v, {"+h", "-a"}, "::/MSDOS.SYS");
    test::mmd(v, "::/SUB");
    test::put_file(v, "::/SUB/INNER.DAT", files["SUB/INNER.DAT"], {2107, 12, 31, 23, 58, 58});
    // Enough entries to take the subdirectory past its first cluster.
    for (int i = 0; i < 70; ++i) test::put_file(v, "::/SUB/F" + std::to_string(i), std::to_string(i));
    test::mmd(v, "::/SUB/DEEP");
    test::mlabel(v, "LABEL1");

    auto fs = test::open_volume(v);
    ASSERT_EQ(fs->check(), 0);
    uint16_t sub = 0, deep = 0, up = 1;
    ASSERT_EQ(fs->child_dir(0, dos_name("SUB"), sub), 0);
    ASSERT_EQ(fs->child_dir(sub, dos_name("DEEP"), deep), 0);

    for (auto [id, path] :
         {std::pair<uint16_t, std::string>{0, "::/"}, {sub, "::/SUB"}, {deep, "::/SUB/DEEP"}}) {
        SCOPED_TRACE(path);
        const Listed got = list(*fs, id);
        EXPECT_EQ(got.entries, test::parse_mdir(test::mdir_a(v, path)));
        size_t compared = 0;
        for (const auto& m : test::mattrib_list(v, path)) {
            auto it = got.attribs.find(m.name);
            if (it == got.attribs.end()) continue;
            EXPECT_EQ(it->second, m.attrib) << m.name;
            ++compared;
        }
        if (id == sub) {
            EXPECT_EQ(compared, 74u);   // 70 files, INNER.DAT, DEEP, "." and ".."
        }
    }
    const Listed root = list(*fs, 0);
    EXPECT_EQ(root.skipped, 2);   // the deleted file and the long name
    ASSERT_EQ(root.labels.size(), 1u);
    EXPECT_EQ(root.labels[0].name, dos_name("LABEL1"));
    EXPECT_NE(test::mdir_a(v).find("Volume in drive : is LABEL1"), std::string::npos);

    for (const auto& [path, contents] : files) {
        SCOPED_TRACE(path);
        const bool in_sub = path.rfind("SUB/", 0) == 0;
        const uint16_t id = in_sub ? sub : 0;
        const pc::DirName name = dos_name(in_sub ? path.substr(4) : path);
        std::unique_ptr<pc::OpenFile> file;
        for (uint16_t i = 0;; ++i) {
            pc::Slot kind;
            pc::DirEntry e;
            ASSERT_EQ(fs->slot(id, i, kind, e), 0);
            ASSERT_NE(kind, pc::Slot::end);
            if (kind == pc::Slot::entry && e.name == name) {
                ASSERT_EQ(fs->open(id, i, file), 0);
                break;
            }
        }
        EXPECT_EQ(test::read_all(*file), contents);
        EXPECT_EQ(test::mtype(v, "::/" + path), contents);
        if (contents.size() > 3000) {
            std::string part(2500, '\0');
            ASSERT_EQ(file->read(1001, reinterpret_cast<uint8_t*>(part.data()), 2500), 2500);
            EXPECT_EQ(part, contents.substr(1001, 2500));
        }
        uint8_t byte = 0;
        EXPECT_EQ(file->read(uint32_t(contents.size()), &byte, 1), 0);
    }

    EXPECT_EQ(fs->child_dir(sub, dos_name(".."), up), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(fs->child_dir(deep, dos_name(".."), up), 0);
    EXPECT_EQ(up, sub);
    EXPECT_EQ(fs->child_dir(sub, dos_name("."), up), 0);
    EXPECT_EQ(up, sub);
    for (const char* not_dir : {"IO.SYS", "LABEL1", "NOSUCH", "LONGFI~1.TXT"})
        EXPECT_EQ(fs->child_dir(0, dos_name(not_dir), up), DOS_PATH_NOT_FOUND) << not_dir;
}

INSTANTIATE_TEST_SUITE_P(Images, FatReadTest, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace

namespace {

using namespace pc::fat;

// A file in three runs of clusters, around clusters marked bad: a read
// takes whole sectors straight into the buffer, one request for each run,
// and only the parts of sectors at its ends one sector at a time.
TEST(FatFileReads, EachRunOfClustersIsOneRequest) {
    test::TempDir dir;
    const std::string path = dir.file("f.img");
    test::make_blank(path, 2880 * 512);
    {
        test::FileBlockDevice device(path, 0);
        kit::FatFormat options;
        options.total_sectors = 2880;
        options.sectors_per_cluster = 2;
        ASSERT_EQ(kit::format_fat_volume(device, options), 0);
        Volume v(std::make_unique<test::FileBlockDevice>(path, 0));
        FatTable* fat = nullptr;
        ASSERT_EQ(v.table(fat), 0);
        for (uint32_t bad : {5, 6, 9}) ASSERT_EQ(fat->set(bad, 0xFF7), 0);
        ASSERT_EQ(fat->flush(v.io()), 0);
    }
    const std::string contents = pattern(12 * 1024 - 100, 5);   // clusters 2-4, 7-8, 10-16
    {
        auto fs = kit::open_fat(std::make_unique<test::FileBlockDevice>(path, 0));
        std::unique_ptr<pc::OpenFile> f;
        ASSERT_EQ(fs->create(0, dos_name("D.DAT"), -1, ATTR_ARCHIVE, f), 0);
        ASSERT_EQ(f->write(0, reinterpret_cast<const uint8_t*>(contents.data()), uint32_t(contents.size())),
                  int(contents.size()));
        ASSERT_EQ(f->commit(0, 0), 0);
    }
    auto faulty = std::make_unique<test::FaultyBlockDevice>(std::make_unique<test::FileBlockDevice>(path, 0));
    test::FaultyBlockDevice* device = faulty.get();
    auto fs = kit::open_fat(std::move(faulty));
    std::unique_ptr<pc::OpenFile> file;
    ASSERT_EQ(fs->open(0, 0, file), 0);

    struct Read {
        uint32_t pos, count;
        unsigned requests;
    };
    const Read reads[] = {
        {0, uint32_t(contents.size()), 4},   // three runs, and the last sector's part
        {0, 3 * 1024, 1},                    // the first run, whole
        {512, 2048, 1},                      // within a run, across clusters
        {2048, 2048, 2},                     // across the first gap
        {100, 300, 1},                       // inside one sector
        {500, 1100, 3},                      // parts of two sectors and one whole between them
        {3 * 1024 - 1, 2, 2},                // the last byte of a run and the first of the next
        {uint32_t(contents.size()) - 600, 600, 2},
        {uint32_t(contents.size()) - 1, 5, 1},   // clipped at the end
    };
    for (const Read& r : reads) {
        SCOPED_TRACE("read of " + std::to_string(r.count) + " at " + std::to_string(r.pos));
        const uint32_t expected = std::min<uint32_t>(r.count, uint32_t(contents.size()) - r.pos);
        std::string got(r.count, '\xEE');
        const unsigned before = device->reads();
        ASSERT_EQ(file->read(r.pos, reinterpret_cast<uint8_t*>(got.data()), r.count), int(expected));
        EXPECT_EQ(device->reads() - before, r.requests);
        EXPECT_EQ(got.substr(0, expected), contents.substr(r.pos, expected));
        EXPECT_EQ(got.substr(expected), std::string(r.count - expected, '\xEE')) << "nothing past the end";
    }
}

}   // namespace
