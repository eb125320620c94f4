// SPDX-License-Identifier: MIT
// A host directory as a DOS drive: what shows, in what order and with what
// stamps, how written files land, and that no name leads out of it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pc/board/machine.h"
#include "pc/host/host_drive.h"
#include "platform/dos.h"
#include "support/test_dirs.h"

namespace {

void put(const std::string& path, const std::string& contents) { std::ofstream(path) << contents; }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> host_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// 2000-01-02 03:04:06 UTC.
constexpr time_t STAMP = 946782246;

class HostDrive : public ::testing::Test {
protected:
    void SetUp() override {
        // Stamps are local time: five hours west of UTC, no summer time.
        const char* tz = getenv("TZ");
        if (tz) saved_tz = tz;
        setenv("TZ", "EST5", 1);
        tzset();

        drive = outer.file("drive");
        mkdir(drive.c_str(), 0755);
        put(outer.file("secret.txt"), "outside");
        put(drive + "/io.sys", "io");
        put(drive + "/Readme", "readme!");
        put(drive + "/ro.txt", "locked");
        chmod((drive + "/ro.txt").c_str(), 0444);
        put(drive + "/notes.text", "not an 8.3 name");
        put(drive + "/Long Name.txt", "nor this");
        put(drive + "/.profile", "nor this");
        put(drive + "/FOO.TXT", "upper");
        put(drive + "/foo.txt", "lower");
        mkdir((drive + "/sub").c_str(), 0755);
        put(drive + "/sub/inner.txt", "inner");
        ASSERT_EQ(symlink(outer.file("secret.txt").c_str(), (drive + "/link.txt").c_str()), 0)
            << strerror(errno);
        ASSERT_EQ(symlink(outer.path().c_str(), (drive + "/out").c_str()), 0) << strerror(errno);
        struct timespec times[2] = {{STAMP, 0}, {STAMP, 0}};
        utimensat(AT_FDCWD, (drive + "/io.sys").c_str(), times, 0);

        config.host_drives['H'] = drive;
        config.clock = pc::DosClock{2004, 2, 29, 13, 14, 16};
        ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    }
    void TearDown() override {
        pc::reset_machine();
        if (saved_tz)
            setenv("TZ", saved_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    struct Shown {
        std::string name;
        uint8_t attrib;
        uint32_t size;
        bool operator==(const Shown&) const = default;
    };

    static std::vector<Shown> listing(const std::string& path, uint16_t mask) {
        uint8_t find[FIND_BUFFER_SIZE];
        dos_set_dta(find);
        std::vector<Shown> out;
        for (int rc = dos_find_first(path.c_str(), mask); rc == 0; rc = dos_find_next())
            out.push_back({reinterpret_cast<const char*>(find + FIND_NAME), find[FIND_ATTRIB],
                           uint32_t(find[FIND_SIZE] | find[FIND_SIZE + 1] << 8)});
        return out;
    }

    static std::string read_dos(const std::string& path) {
        int h = dos_open_read(path.c_str());
        if (h < 0) return "(refused)";
        char text[64] = {};
        int n = dos_read(h, text, sizeof text - 1);
        dos_close(h);
        return n < 0 ? "(read error)" : std::string(text, size_t(n));
    }

    test::TempDir outer;
    std::string drive;
    std::optional<std::string> saved_tz;
    pc::Config config;
};

TEST_F(HostDrive, ShowsValidNamesInUpperCaseAndNameOrder) {
    EXPECT_EQ(listing("H:\\*.*", 0x16), (std::vector<Shown>{{"FOO.TXT", 0x20, 5},
                                                            {"IO.SYS", 0x20, 2},
                                                            {"README", 0x20, 7},
                                                            {"RO.TXT", 0x21, 6},
                                                            {"SUB", 0x10, 0}}));
    EXPECT_EQ(listing("h:\\sub\\*.*", 0x16), (std::vector<Shown>{{"INNER.TXT", 0x20, 5}}));
    EXPECT_TRUE(listing("H:\\*.*", 0x08).empty());

    uint8_t find[FIND_BUFFER_SIZE];
    dos_set_dta(find);
    ASSERT_EQ(dos_find_first("H:\\IO.SYS", 0x27), 0);
    // 03:04:06 UTC on 2 January is 22:04:06 on 1 January, five hours west.
    EXPECT_EQ(find[FIND_TIME] | find[FIND_TIME + 1] << 8, 22 << 11 | 4 << 5 | 3);
    EXPECT_EQ(find[FIND_DATE] | find[FIND_DATE + 1] << 8, 20 << 9 | 1 << 5 | 1);

    EXPECT_EQ(read_dos("h:\\SUB\\INNER.TXT"), "inner");
    EXPECT_EQ(read_dos("H:\\readme"), "readme!");
    EXPECT_EQ(read_dos("H:\\SUB"), "(refused)");
}

TEST_F(HostDrive, NoNameLeadsOutOfTheDirectory) {
    const char* outside[] = {"H:\\..\\secret.txt",  "H:\\sub\\..\\..\\secret.txt", "H:\\link.txt",
                             "H:\\out\\secret.txt", "H:\\out\\drive\\io.sys",      "H:\\notes.tex"};
    for (const char* name : outside) EXPECT_EQ(read_dos(name), "(refused)") << name;
    EXPECT_NE(dos_find_first("H:\\out\\*.*", 0x16), 0);

    // The link is neither written through nor replaced.
    EXPECT_EQ(dos_create("H:\\LINK.TXT"), -1);
    EXPECT_EQ(slurp(outer.file("secret.txt")), "outside");
    struct stat st;
    ASSERT_EQ(lstat((drive + "/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dos_create("H:\\out\\NEW.TXT"), -1);
    EXPECT_EQ(dos_create("H:\\..\\NEW.TXT"), -1);
    EXPECT_EQ(host_names(outer.path()), (std::vector<std::string>{"drive", "secret.txt"}));
}

TEST_F(HostDrive, WrittenFilesAppearAtCloseWithTheDosClockTime) {
    const std::vector<std::string> before = host_names(drive);
    int h = dos_create("H:\\new.txt");
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "fresh", 5), 5);
    // Until the close, the name does not exist.
    EXPECT_EQ(access((drive + "/NEW.TXT").c_str(), F_OK), -1);
    ASSERT_EQ(dos_close(h), 0);
    EXPECT_EQ(slurp(drive + "/NEW.TXT"), "fresh");

    struct stat st;
    ASSERT_EQ(stat((drive + "/NEW.TXT").c_str(), &st), 0);
    struct tm local {};
    localtime_r(&st.st_mtime, &local);
    EXPECT_EQ(local.tm_year + 1900, 2004);
    EXPECT_EQ(local.tm_mon + 1, 2);
    EXPECT_EQ(local.tm_mday, 29);
    EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 13 * 3600 + 14 * 60 + 16);

    // An existing file keeps its host name; a read-only one is refused.
    h = dos_create("H:\\IO.SYS");
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "new io", 6), 6);
    ASSERT_EQ(dos_close(h), 0);
    EXPECT_EQ(slurp(drive + "/io.sys"), "new io");
    EXPECT_EQ(dos_create("H:\\RO.TXT"), -1);

    // A file still open at the end leaves no trace.
    h = dos_create("H:\\HALF.TXT");
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "half", 4), 4);
    pc::machine().dos.shutdown();
    std::vector<std::string> after = before;
    after.push_back("NEW.TXT");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(host_names(drive), after);
}

// Files written on a host drive were once made writable for everyone,
// whatever the process's file-creation mask said.
TEST_F(HostDrive, NewFilesHonourTheCreationMask) {
    const mode_t old_mask = umask(027);
    int handle = dos_create("H:\\KORVELT.DAT");
    umask(old_mask);
    ASSERT_NE(handle, -1);
    ASSERT_EQ(dos_write(handle, "x", 1), 1);
    ASSERT_EQ(dos_close(handle), 0);
    struct stat st;
    ASSERT_EQ(stat((drive + "/KORVELT.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The program's file on drive Z: by the short name a FAT volume would give
// its host name, the numeric tail the lowest that no 8.3 name there takes.
TEST(ShortNames, AsAFatVolumeGivesThemToLongNames) {
    test::TempDir dir;
    for (const char* taken : {"KORVEL~1", "report~1.tex", "korvelt-debug"}) put(dir.file(taken), "");
    const std::pair<const char*, const char*> cases[] = {
        {"korvelt", "KORVELT"},
        {"Korvelt.Exe", "KORVELT.EXE"},
        {"korvelt-dev", "KORVEL~2"},
        {"korvelt.debug.bin", "KORVEL~1.BIN"},
        {"report.text", "REPORT~2.TEX"},
        {".hidden", "HIDDEN~1"},
        {"a b+c[1].x;y", "AB_C_1~1.X_Y"},
        {"verylongprogramname", "VERYLO~1"},
        {"...", "_~1"},
    };
    for (auto [host, dos] : cases) EXPECT_EQ(pc::short_name_in(dir.path(), host), dos) << host;
}

}   // namespace
