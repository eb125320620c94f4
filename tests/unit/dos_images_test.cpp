// SPDX-License-Identifier: MIT
// Find first/next and file reads on volumes made by mkfs.fat, mtools and
// sfdisk: what the emulated DOS lists and reads is what mdir, mattrib and
// mtype say the volumes hold.
#include <gtest/gtest.h>

#include <memory>   // before machine.h, whose disk header needs it
#include <string>
#include <vector>

#include "platform/dos.h"
#include "pc/board/machine.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

struct Found {
    test::MdirEntry entry;
    uint8_t attrib = 0;
    uint16_t time = 0, date = 0;
};

std::string date_text(uint16_t d) {
    char out[16];
    snprintf(out, sizeof out, "%04d-%02d-%02d", 1980 + (d >> 9), (d >> 5) & 15, d & 31);
    return out;
}

std::string time_text(uint16_t t) {
    char out[8];
    snprintf(out, sizeof out, "%02d:%02d", t >> 11, (t >> 5) & 63);
    return out;
}

Found found_in(const uint8_t* find) {
    Found f;
    f.attrib = find[FIND_ATTRIB];
    f.time = uint16_t(find[FIND_TIME] | find[FIND_TIME + 1] << 8);
    f.date = uint16_t(find[FIND_DATE] | find[FIND_DATE + 1] << 8);
    f.entry.name = reinterpret_cast<const char*>(find + FIND_NAME);
    f.entry.directory = (f.attrib & ATTR_DIRECTORY) != 0;
    f.entry.size = uint32_t(find[FIND_SIZE] | find[FIND_SIZE + 1] << 8 | find[FIND_SIZE + 2] << 16 |
                            uint32_t(find[FIND_SIZE + 3]) << 24);
    f.entry.date = date_text(f.date);
    f.entry.time = time_text(f.time);
    return f;
}

// Every match of one search, in order.
std::vector<Found> search(const std::string& path, uint16_t mask) {
    uint8_t find[FIND_BUFFER_SIZE], before[FIND_BUFFER_SIZE];
    memset(find, 0xA5, sizeof find);
    memcpy(before, find, sizeof find);
    dos_set_dta(find);
    std::vector<Found> out;
    for (int rc = dos_find_first(path.c_str(), mask); rc == 0; rc = dos_find_next()) {
        // The name and its NUL; after them, as MS-DOS leaves them, what the
        // buffer held before: an earlier, longer name shows there.
        size_t len = strlen(reinterpret_cast<const char*>(find + FIND_NAME));
        for (size_t i = FIND_NAME + len + 1; i < FIND_BUFFER_SIZE; ++i) EXPECT_EQ(find[i], before[i]) << path;
        out.push_back(found_in(find));
        memcpy(before, find, sizeof find);
    }
    return out;
}

std::vector<test::MdirEntry> entries(const std::vector<Found>& found) {
    std::vector<test::MdirEntry> out;
    for (const Found& f : found) out.push_back(f.entry);
    return out;
}

std::string read_file(const std::string& path) {
    int h = dos_open_read(path.c_str());
    EXPECT_GE(h, 0) << path;
    if (h < 0) return {};
    std::string out;
    char chunk[700];   // not a multiple of the sector or cluster size
    for (int n; (n = dos_read(h, chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
    EXPECT_EQ(dos_close(h), 0);
    return out;
}

const test::DosStamp io_stamp{1993, 9, 30, 6, 20, 0};
const test::DosStamp shell_stamp{1994, 5, 31, 6, 22, 58};

// The same tree on every volume: hidden system files, a shell, a file
// without extension, a long name, a deleted entry, subdirectories (one
// hidden) and a label that needs NAME.EXT form.
void populate(const test::Volume& v) {
    std::string shell;
    for (int i = 0; i < 5000; ++i) shell += char('A' + i % 23);
    test::put_file(v, "::/IO.SYS", "io contents", io_stamp);
    test::mattrib(v, {"+h", "+s", "+r"}, "::/IO.SYS");
    test::put_file(v, "::/MSDOS.SYS", "msdos contents", {1993, 9, 30, 6, 20, 2});
    test::mattrib(v, {"+h", "+s"}, "::/MSDOS.SYS");
    test::put_file(v, "::/GONE.TMP", "deleted");
    test::run_tool_ok({"mdel", "-i", v.mtools_image(), "::/GONE.TMP"});
    test::put_file(v, "::/COMMAND.COM", shell, shell_stamp);
    test::put_file(v, "::/README", "no extension", {2001, 1, 2, 3, 4, 6});
    test::put_file(v, "::/Long File Name.txt", "long", {2010, 12, 31, 23, 59, 58});
    test::mmd(v, "::/SUB");
    test::put_file(v, "::/SUB/NOTE.TXT", "a note", {1999, 12, 31, 23, 58, 0});
    test::mmd(v, "::/SUB/DEEP");
    test::put_file(v, "::/SUB/DEEP/X.BIN", std::string(1500, '\x5A'));
    test::mmd(v, "::/HID");
    test::mattrib(v, {"+h"}, "::/HID");
    test::mlabel(v, "HELLOWORLD1");
}

struct VolumeOnDrive {
    char letter;
    test::Volume volume;
    std::string what;
};

class DosImages : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdir", "mattrib", "mlabel", "mmd", "mdel", "mtype");
        std::string a = dir.file("a.img"), b = dir.file("b.img");
        std::string hd0 = dir.file("hd0.img"), hd1 = dir.file("hd1.img");
        test::make_floppy(a, "1440");
        test::make_floppy(b, "360");
        test::make_partitioned_disk(hd0, 80, 16, 63,
                                    "label: dos\n"
                                    "p1 : start=63, size=32192, type=6\n"
                                    "p2 : start=32256, size=48384, type=5\n"
                                    "p5 : start=32319, size=32256, type=6\n");
        test::format_at({hd0, 63}, 32192, {"-F", "16"});
        test::format_at({hd0, 32319}, 32256, {"-F", "16"});
        test::make_blank(hd1, 40 * 16 * 63 * 512);
        test::format_at({hd1, 0}, 40320, {"-F", "16"});
        volumes = {{'A', {a, 0}, "FAT12 1.44M floppy"},
                   {'B', {b, 0}, "FAT12 360K floppy"},
                   {'C', {hd0, 63}, "FAT16 partition at sector 63"},
                   {'D', {hd1, 0}, "FAT16 disk without partition table"},
                   {'E', {hd0, 32319}, "FAT16 logical drive"}};
        for (const auto& v : volumes) populate(v.volume);
        config.floppies[0] = pc::DiskSetting{a, {}, {}};
        config.floppies[1] = pc::DiskSetting{b, {}, {}};
        config.hard_disks[0] = pc::DiskSetting{hd0, {}, pc::Chs{80, 16, 63}};
        config.hard_disks[1] = pc::DiskSetting{hd1, {}, pc::Chs{40, 16, 63}};
    }
    void TearDown() override { pc::reset_machine(); }

    test::TempDir dir;
    pc::Config config;
    std::vector<VolumeOnDrive> volumes;
};

TEST_F(DosImages, ListingsAndContentsMatchTheTools) {
    // What the tools say, taken before the machine holds the images.
    struct Expected {
        std::vector<test::MdirEntry> root, sub, deep;
        std::vector<test::MattribEntry> attribs;
        std::string shell, deep_file;
    };
    std::vector<Expected> expected;
    for (const auto& v : volumes)
        expected.push_back(
            {test::parse_mdir(test::mdir_a(v.volume)), test::parse_mdir(test::mdir_a(v.volume, "::/SUB")),
             test::parse_mdir(test::mdir_a(v.volume, "::/SUB/DEEP")), test::mattrib_list(v.volume),
             test::mtype(v.volume, "::/COMMAND.COM"), test::mtype(v.volume, "::/SUB/DEEP/X.BIN")});
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);

    for (size_t i = 0; i < volumes.size(); ++i) {
        const std::string d = std::string(1, volumes[i].letter) + ":";
        const Expected& e = expected[i];
        SCOPED_TRACE(volumes[i].what);
        ASSERT_EQ(e.root.size(), 7u);   // the tree as populate() made it

        std::vector<Found> all = search(d + "\\*.*", 0x16);
        EXPECT_EQ(entries(all), e.root);
        ASSERT_EQ(all.size(), e.attribs.size());
        for (size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(all[k].attrib & ~ATTR_DIRECTORY, e.attribs[k].attrib) << all[k].entry.name;

        std::vector<test::MdirEntry> files;
        for (const auto& m : e.root)
            if (!m.directory) files.push_back(m);
        EXPECT_EQ(entries(search(d + "\\*.*", 0x27)), files);

        // Without 02h the hidden directory stays out; the seconds are kept.
        std::vector<Found> dirs = search(d + "/sub/..\\*.*", 0x10);
        std::vector<std::string> names;
        for (const Found& f : dirs) names.push_back(f.entry.name);
        EXPECT_EQ(names, (std::vector<std::string>{"COMMAND.COM", "README", "LONGFI~1.TXT", "SUB"}));
        EXPECT_EQ(dirs[0].time, shell_stamp.dos_time());
        EXPECT_EQ(dirs[0].date, shell_stamp.dos_date());

        EXPECT_EQ(entries(search(d + "\\SUB\\*.*", 0x10)), e.sub);
        EXPECT_EQ(entries(search(d + "\\sub\\deep\\*.*", 0x10)), e.deep);

        std::vector<Found> label = search(d + "\\SUB\\*.*", ATTR_VOLUME);
        ASSERT_EQ(label.size(), 1u);
        EXPECT_EQ(label[0].entry.name, "HELLOWOR.LD1");
        EXPECT_EQ(entries(search(d + "\\*.*", 0x3F)).size(), e.root.size() + 1);

        EXPECT_EQ(read_file(d + "\\COMMAND.COM"), e.shell);
        EXPECT_EQ(read_file(d + "\\SUB\\DEEP\\X.BIN"), e.deep_file);
        EXPECT_EQ(read_file(d + "\\IO.SYS"), "io contents");   // hidden and system
    }
}

TEST_F(DosImages, SearchesInterleaveAndFailAsDosFails) {
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    uint8_t root[FIND_BUFFER_SIZE], sub[FIND_BUFFER_SIZE];
    auto name = [](const uint8_t* find) {
        return std::string(reinterpret_cast<const char*>(find + FIND_NAME));
    };
    dos_set_dta(root);
    ASSERT_EQ(dos_find_first("C:\\*.*", 0x27), 0);
    dos_set_dta(sub);
    ASSERT_EQ(dos_find_first("C:\\SUB\\*.*", 0x10), 0);
    std::vector<std::string> root_names{name(root)}, sub_names{name(sub)};
    for (bool more_root = true, more_sub = true; more_root || more_sub;) {
        if (more_root) {
            dos_set_dta(root);
            if ((more_root = dos_find_next() == 0)) root_names.push_back(name(root));
        }
        if (more_sub) {
            dos_set_dta(sub);
            if ((more_sub = dos_find_next() == 0)) sub_names.push_back(name(sub));
        }
    }
    EXPECT_EQ(root_names,
              (std::vector<std::string>{"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "README", "LONGFI~1.TXT"}));
    EXPECT_EQ(sub_names, (std::vector<std::string>{".", "..", "NOTE.TXT", "DEEP"}));
    // Once run out, a search stays run out.
    dos_set_dta(root);
    EXPECT_EQ(dos_find_next(), DOS_NO_MORE_FILES);

    struct Case {
        std::string path;
        uint16_t mask;
        int error;
    } cases[] = {
        {"C:\\NOFILE.EXT", 0x27, DOS_NO_MORE_FILES},
        {"C:\\*.XYZ", 0x27, DOS_NO_MORE_FILES},
        {"C:\\HID", 0x27, DOS_NO_MORE_FILES},   // a directory, not asked for
        {"C:\\NOTDIR\\*.*", 0x27, DOS_PATH_NOT_FOUND},
        {"C:\\COMMAND.COM\\*.*", 0x27, DOS_PATH_NOT_FOUND},
        {"C:\\S*\\*.*", 0x27, DOS_PATH_NOT_FOUND},
        {"Q:\\*.*", 0x27, DOS_PATH_NOT_FOUND},
        {"C:\\A+B", 0x27, DOS_PATH_NOT_FOUND},
        {"C:\\SUB\\", 0x10, DOS_PATH_NOT_FOUND},
        {"C:\\HID", 0x12, 0},
        {"C:\\io.sys", 0x27, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_find_first(c.path.c_str(), c.mask), c.error) << c.path;
    // A failed first call leaves nothing for find next.
    EXPECT_EQ(dos_find_first("C:\\NOFILE.EXT", 0x27), DOS_NO_MORE_FILES);
    EXPECT_EQ(dos_find_next(), DOS_NO_MORE_FILES);
}

TEST_F(DosImages, OpenRefusesWhatIsNoFile) {
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {"C:\\MSDOS.SYS", true}, {"C:\\sub\\note.txt", true}, {"C:\\SUB", false}, {"C:\\HELLOWOR.LD1", false},
        {"C:\\NOFILE", false},   {"C:\\NODIR\\X", false},     {"C:\\*.*", false},
    };
    for (const auto& c : cases) {
        int h = dos_open_read(c.path.c_str());
        EXPECT_EQ(h >= 0, c.opens) << c.path;
        if (h >= 0) {
            EXPECT_GE(h, 5);
            uint16_t time = 0, date = 0;
            EXPECT_EQ(dos_file_time(h, &time, &date), 0);
            EXPECT_NE(date, 0);
            EXPECT_EQ(dos_write(h, "x", 1), -1);   // opened for reading only
            EXPECT_EQ(dos_close(h), 0);
            EXPECT_EQ(dos_close(h), -1);
        }
    }
}

}   // namespace
