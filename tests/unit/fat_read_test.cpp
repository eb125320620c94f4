// Volumes made by mkfs.fat, sfdisk and mtools read as mdir, mattrib and
// mtype describe them.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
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
