// SPDX-License-Identifier: MIT
#include "pc/settings/config.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/test_dirs.h"

namespace {

std::string real(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// {dir} in a setting or an expected line stands for the test directory.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() {
        std::ofstream(dir.file("hd.img")) << "x";
        std::ofstream(dir.file("fd.img")) << "x";
        std::ofstream(dir.file("ram.img")) << "x";
        std::ofstream(dir.file("hd.map")) << "x";
        EXPECT_EQ(link(dir.file("fd.img").c_str(), dir.file("linked.img").c_str()), 0) << strerror(errno);
        mkdir(dir.file("host").c_str(), 0755);
    }

    std::string expand(std::string text) const {
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
        return text;
    }

    std::optional<std::string> parse(const std::vector<std::string>& settings) {
        std::vector<std::string> texts;
        for (const auto& s : settings) texts.push_back(expand(s));
        std::vector<char*> envp;
        for (auto& t : texts) envp.push_back(t.data());
        envp.push_back(nullptr);
        return pc::parse_config(envp.data(), "korvelt", config);
    }

    test::TempDir dir;
    pc::Config config;
};

TEST_F(ConfigTest, MalformedSettingsAreRefusedWithTheirLine) {
    struct Case {
        std::vector<std::string> env;
        std::string error;
    };
    const Case cases[] = {
        {{"KORVELT_HD0={dir}/none.img"},
         "KORVELT_HD0: cannot open '{dir}/none.img': No such file or directory"},
        {{"KORVELT_FD1={dir}/host"}, "KORVELT_FD1: '{dir}/host' is not a regular file"},
        {{"KORVELT_DOS=six"}, "KORVELT_DOS: 'six' is not a DOS version such as 6.22"},
        {{"KORVELT_DOS=6"}, "KORVELT_DOS: '6' is not a DOS version such as 6.22"},
        {{"KORVELT_DOS=6.222"}, "KORVELT_DOS: '6.222' is not a DOS version such as 6.22"},
        {{"KORVELT_DOS=0.5"}, "KORVELT_DOS: '0.5' is not a DOS version such as 6.22"},
        {{"KORVELT_HD1_CHS=20,16,63"}, "KORVELT_HD1_CHS: given without KORVELT_HD1"},
        {{"KORVELT_FD0_MAP={dir}/hd.map"}, "KORVELT_FD0_MAP: given without KORVELT_FD0"},
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_HD0_MAP={dir}/none.map"},
         "KORVELT_HD0_MAP: cannot open '{dir}/none.map': No such file or directory"},
        {{"KORVELT_DRIVE_d={dir}/host", "KORVELT_DRIVE_D={dir}/host"},
         "KORVELT_DRIVE_d: two devices on one letter D: (KORVELT_DRIVE_D too)"},
        {{"KORVELT_DRIVE_E={dir}/host", "KORVELT_RAMDRIVE_e={dir}/fd.img"},
         "KORVELT_RAMDRIVE_e: two devices on one letter E: (KORVELT_DRIVE_E too)"},
        {{"KORVELT_FD0={dir}/fd.img", "KORVELT_DRIVE_A={dir}/host"},
         "KORVELT_DRIVE_A: two devices on one letter A: (KORVELT_FD0 too)"},
        {{"KORVELT_DRIVE_AB={dir}/host"}, "KORVELT_DRIVE_AB: 'AB' is not a drive letter A to Z"},
        {{"KORVELT_DRIVE_D={dir}/hd.img"}, "KORVELT_DRIVE_D: '{dir}/hd.img' is not a directory"},
        {{"KORVELT_RAMDRIVE_R={dir}/host"}, "KORVELT_RAMDRIVE_R: '{dir}/host' is not a regular file"},
        {{"KORVELT_BOOT=CD"}, "KORVELT_BOOT: 'CD' is not a drive letter A to Z"},
        {{"KORVELT_CWD=GAMES"}, "KORVELT_CWD: 'GAMES' is not a drive and directory such as C:\\GAMES"},
        {{"KORVELT_TRACE={dir}/none/trace.txt"},
         "KORVELT_TRACE: cannot open '{dir}/none/trace.txt': No such file or directory"},
        {{"KORVELT_TRACE={dir}/host"}, "KORVELT_TRACE: cannot open '{dir}/host': Is a directory"},
        {{"KORVELT_XYZ=1"}, "KORVELT_XYZ: unknown setting"},
        {{"KORVELT_HD4={dir}/hd.img"}, "KORVELT_HD4: unknown setting"},
        // A setting spelt in another case would be dropped without a word.
        {{"korvelt_hd1={dir}/hd.img"}, "korvelt_hd1: unknown setting; settings are spelt as KORVELT_HD1"},
        {{"KORVELT_hd0={dir}/hd.img"}, "KORVELT_hd0: unknown setting; settings are spelt as KORVELT_HD0"},
        {{"Korvelt_Drive_h={dir}/host"},
         "Korvelt_Drive_h: unknown setting; settings are spelt as KORVELT_DRIVE_h"},
        {{"korvelt_lock_wait=1"},
         "korvelt_lock_wait: unknown setting; settings are spelt as KORVELT_LOCK_WAIT"},
        {{"ComSpec=C:\\COMMAND.COM"}, "ComSpec: unknown setting; settings are spelt as COMSPEC"},
        // Faults are injected only by the test-only program.
        {{"KORVELT_FAULTS=kill-after-write:1"}, "KORVELT_FAULTS: unknown setting"},
        {{"KORVELT_LOCK_WAIT=5s"}, "KORVELT_LOCK_WAIT: '5s' is not a number of milliseconds"},
        {{"KORVELT_LOCK_WAIT=-1"}, "KORVELT_LOCK_WAIT: '-1' is not a number of milliseconds"},
        // An NBD URI is checked as an address, never as a file.
        {{"KORVELT_HD0=nbds://host/disk"},
         "KORVELT_HD0: 'nbds://host/disk': TLS (nbds://) is not supported; use nbd:// or nbd+unix://"},
        {{"KORVELT_FD0=nbd+unix:///disk"}, "KORVELT_FD0: 'nbd+unix:///disk': nbd+unix:// needs ?socket=PATH"},
        {{"KORVELT_KEEP={dir}/none"}, "KORVELT_KEEP: cannot open '{dir}/none': No such file or directory"},
        {{"KORVELT_KEEP={dir}/hd.img"}, "KORVELT_KEEP: '{dir}/hd.img' is not a directory"},
        // One image file in two disk settings, by any of its names.
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_HD1={dir}/hd.img"},
         "KORVELT_HD1: '{dir}/hd.img' is the image of KORVELT_HD0 too"},
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_HD1={dir}/host/../hd.img"},
         "KORVELT_HD1: '{dir}/host/../hd.img' is the image of KORVELT_HD0 too"},
        {{"KORVELT_FD0={dir}/fd.img", "KORVELT_HD0={dir}/linked.img"},
         "KORVELT_HD0: '{dir}/linked.img' is the image of KORVELT_FD0 too"},
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_RAMDRIVE_R={dir}/hd.img"},
         "KORVELT_RAMDRIVE_R: '{dir}/hd.img' is the image of KORVELT_HD0 too"},
        // Every file has one role: a mapfile or a trace is no image.
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_FD0={dir}/fd.img", "KORVELT_FD0_MAP={dir}/hd.img"},
         "KORVELT_FD0_MAP: '{dir}/hd.img' is the image of KORVELT_HD0 too"},
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_TRACE={dir}/host/../hd.img"},
         "KORVELT_TRACE: '{dir}/host/../hd.img' is the image of KORVELT_HD0 too"},
        // A format is named as qemu names it, with its disk.
        {{"KORVELT_HD0={dir}/hd.img", "KORVELT_HD0_FORMAT=qcow3"},
         "KORVELT_HD0_FORMAT: 'qcow3' is no image format: raw, vpc, vhdx, qcow, qcow2, vmdk, vdi, qed, "
         "bochs, "
         "parallels"},
        {{"KORVELT_FD1_FORMAT=raw"}, "KORVELT_FD1_FORMAT: given without KORVELT_FD1"},
        {{"KORVELT_RAMDRIVE_R_FORMAT=raw"}, "KORVELT_RAMDRIVE_R_FORMAT: given without KORVELT_RAMDRIVE_R"},
        {{"KORVELT_RAMDRIVE_R={dir}/ram.img", "KORVELT_RAMDRIVE_R_FORMAT=RAW"},
         "KORVELT_RAMDRIVE_R_FORMAT: 'RAW' is no image format: raw, vpc, vhdx, qcow, qcow2, vmdk, vdi, qed, "
         "bochs, "
         "parallels"},
        {{"KORVELT_HD0=nbd://storage.example/pc", "KORVELT_HD0_FORMAT=qcow2"},
         "KORVELT_HD0_FORMAT: 'qcow2': an NBD export is a raw disk; only raw fits it"},
        {{"korvelt_hd0_format=raw"},
         "korvelt_hd0_format: unknown setting; settings are spelt as KORVELT_HD0_FORMAT"},
        {{"korvelt_ramdrive_r_format=raw"},
         "korvelt_ramdrive_r_format: unknown setting; settings are spelt as KORVELT_RAMDRIVE_r_FORMAT"},
        {{"KORVELT_REFERENCE_DIRS={dir}/host:"},
         "KORVELT_REFERENCE_DIRS: '{dir}/host:' holds an empty directory name"},
        {{"KORVELT_REFERENCE_DIRS={dir}/host:{dir}/hd.img"},
         "KORVELT_REFERENCE_DIRS: '{dir}/hd.img' is not a directory"},
    };
    for (const Case& c : cases) {
        auto error = parse(c.env);
        ASSERT_TRUE(error.has_value()) << expand(c.env[0]);
        EXPECT_EQ(*error, expand(c.error));
    }
}

TEST_F(ConfigTest, MalformedGeometriesAndClocks) {
    for (std::string chs : {"1025,16,63", "0,16,63", "20,256,63", "20,16,64", "20,16", "20,16,63,1",
                            "20, 16,63", "+20,16,63"}) {
        auto error = parse({"KORVELT_HD0={dir}/hd.img", "KORVELT_HD0_CHS=" + chs});
        EXPECT_EQ(error, "KORVELT_HD0_CHS: '" + chs +
                             "' is not a geometry cylinders,heads,sectors of 1-1024, 1-255, 1-63");
    }
    for (std::string clock : {"2024-02-30 10:00:00", "2100-02-29 10:00:00", "1979-12-31 23:59:59",
                              "2108-01-01 00:00:00", "2024-01-01T10:00:00", "2024-01-01 24:00:00",
                              "2024-1-01 10:00:00", "2024-13-01 10:00:00", "2024-01-01 10:60:00"}) {
        auto error = parse({"KORVELT_CLOCK=" + clock});
        EXPECT_EQ(error, "KORVELT_CLOCK: '" + clock +
                             "' is not a date and time YYYY-MM-DD HH:MM:SS from 1980 to 2107");
    }
}

TEST_F(ConfigTest, GoodSettingsAreTaken) {
    auto error = parse({
        "KORVELT_FD0={dir}/fd.img",
        "KORVELT_FD1=nbd+unix:///floppy?socket={dir}/none.sock",
        "KORVELT_HD0=nbd://storage.example:10810/pc",
        "KORVELT_HD1={dir}/hd.img",
        "KORVELT_HD1_CHS=1024,255,63",
        "KORVELT_HD1_MAP={dir}/hd.map",
        "KORVELT_DRIVE_h={dir}/host",
        "KORVELT_RAMDRIVE_R={dir}/ram.img",
        "KORVELT_RAMDRIVE_r_FORMAT=qcow2",
        "KORVELT_HD1_FORMAT=raw",
        "KORVELT_REFERENCE_DIRS={dir}/host:{dir}/host/..",
        "KORVELT_BOOT=c",
        "KORVELT_CWD=C:\\GAMES",
        "KORVELT_SELF=C:\\TOOLS\\KORVELT.EXE",
        "KORVELT_CLOCK=2000-02-29 23:59:58",
        "KORVELT_LOCK_WAIT=250",
        "KORVELT_KEEP={dir}/host",
        "COMSPEC=C:\\DOS\\COMMAND.COM",
        "PATH=/bin",
        "korvelt_notes=no setting of any spelling",
        "COMSPEC=ignored, the first one counts",
    });
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(config.floppies[0]);
    EXPECT_EQ(config.floppies[0]->path, dir.file("fd.img"));
    ASSERT_TRUE(config.floppies[1] && config.hard_disks[0]);
    EXPECT_EQ(config.floppies[1]->path, "nbd+unix:///floppy?socket=" + dir.file("none.sock"));
    EXPECT_EQ(config.hard_disks[0]->path, "nbd://storage.example:10810/pc");
    ASSERT_TRUE(config.hard_disks[1] && config.hard_disks[1]->chs && config.hard_disks[1]->map);
    EXPECT_EQ(config.hard_disks[1]->chs->cylinders, 1024u);
    EXPECT_EQ(config.hard_disks[1]->chs->heads, 255u);
    EXPECT_EQ(config.hard_disks[1]->chs->sectors, 63u);
    EXPECT_EQ(*config.hard_disks[1]->map, dir.file("hd.map"));
    EXPECT_EQ(config.host_drives, (std::map<char, std::string>{{'H', dir.file("host")}}));
    EXPECT_EQ(config.ram_drives, (std::map<char, std::string>{{'R', dir.file("ram.img")}}));
    EXPECT_EQ(config.ram_formats, (std::map<char, std::string>{{'R', "qcow2"}}));
    EXPECT_EQ(config.hard_disks[1]->format, "raw");
    EXPECT_FALSE(config.hard_disks[0]->format);
    // As the host resolves them now: every name of a directory is its one path.
    EXPECT_EQ(config.reference_dirs, (std::vector<std::string>{real(dir.file("host")), real(dir.path())}));
    EXPECT_EQ(config.boot_drive, 'C');
    EXPECT_EQ(config.cwd, "C:\\GAMES");
    EXPECT_EQ(config.self, "C:\\TOOLS\\KORVELT.EXE");
    EXPECT_EQ(config.keep, dir.file("host"));
    ASSERT_TRUE(config.clock);
    EXPECT_EQ(config.clock->year, 2000);
    EXPECT_EQ(config.clock->month, 2);
    EXPECT_EQ(config.clock->day, 29);
    EXPECT_EQ(config.clock->hour, 23);
    EXPECT_EQ(config.clock->minute, 59);
    EXPECT_EQ(config.clock->second, 58);
    EXPECT_EQ(config.lock_wait, std::chrono::milliseconds(250));
    EXPECT_EQ(config.comspec, "C:\\DOS\\COMMAND.COM");
}

// The settings never empty a trace: it may yet turn out to be a file of a
// disk's chain, which only the machine's disks know.
TEST_F(ConfigTest, TraceFileIsLeftAsItWasBySettingsGoodOrBad) {
    std::ofstream(dir.file("trace.txt")) << "an old trace\n";
    auto read = [&] {
        std::ifstream in(dir.file("trace.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(parse({"KORVELT_TRACE={dir}/trace.txt", "KORVELT_DOS=six"}));
    EXPECT_EQ(read(), "an old trace\n");
    EXPECT_FALSE(config.trace);
    ASSERT_FALSE(parse({"KORVELT_TRACE={dir}/trace.txt"}));
    EXPECT_TRUE(config.trace && *config.trace);
    EXPECT_EQ(read(), "an old trace\n");
}

TEST_F(ConfigTest, DosVersions) {
    struct Case {
        const char* text;
        int major, minor;
    };
    // 2.11 is a machine one can describe; the program itself refuses it.
    const Case cases[] = {{"3.30", 3, 30}, {"5.0", 5, 0},   {"5.00", 5, 0},  {"6.22", 6, 22},
                          {"6.2", 6, 20},  {"3.31", 3, 31}, {"2.11", 2, 11}, {"4.01", 4, 1}};
    for (const Case& c : cases) {
        ASSERT_FALSE(parse({std::string("KORVELT_DOS=") + c.text})) << c.text;
        EXPECT_EQ(config.dos_major, c.major) << c.text;
        EXPECT_EQ(config.dos_minor, c.minor) << c.text;
    }
}

TEST_F(ConfigTest, EmptyEnvironmentIsAMachineWithoutDisks) {
    config.dos_major = 9;   // a previous parse must not leak through
    ASSERT_FALSE(parse({}));
    EXPECT_FALSE(config.floppies[0] || config.floppies[1]);
    for (const auto& hd : config.hard_disks) EXPECT_FALSE(hd);
    EXPECT_TRUE(config.host_drives.empty() && config.ram_drives.empty());
    EXPECT_EQ(config.dos_major, 6);
    EXPECT_EQ(config.dos_minor, 22);
    EXPECT_FALSE(config.boot_drive || config.cwd || config.self || config.clock || config.comspec);
    EXPECT_EQ(config.lock_wait, std::chrono::milliseconds(5000));
    // The running executable, for drive Z: and the program's DOS path.
    EXPECT_EQ(config.exe_name, "config_test");
    EXPECT_FALSE(config.exe_dir.empty());
}

// The settings a text names, a disk's number written n as in the table:
// every KORVELT_ name and COMSPEC, font changes of a manual page left out.
std::set<std::string> names_in(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[A-Z])"), "");
    text = std::regex_replace(text, std::regex("(KORVELT_[FH]D)[0-9]"), "$1n");
    std::set<std::string> names;
    const std::regex name("KORVELT_[A-Za-z0-9_]*[A-Za-z0-9]|COMSPEC");
    for (std::sregex_iterator i(text.begin(), text.end(), name), end; i != end; ++i) names.insert(i->str());
    return names;
}

std::string source_file(const std::string& path) {
    std::ifstream in(std::string(KORVELT_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manual page's ENVIRONMENT section: the heads of its entries.
std::string manual_page_settings() {
    std::istringstream page(source_file("docs/korvelt.1"));
    std::string line, heads;
    bool in_section = false, head = false;
    while (std::getline(page, line)) {
        if (line.compare(0, 4, ".SH ") == 0) in_section = line == ".SH ENVIRONMENT";
        if (in_section && head) heads += line + "\n";
        head = in_section && line == ".TP";
    }
    return heads;
}

// The first column of the README's table of the emulated PC's settings.
std::string readme_settings() {
    const std::string readme = source_file("README.md");
    std::istringstream table(readme.substr(readme.find("## The emulated PC")));
    std::string line, names;
    for (bool seen = false; std::getline(table, line);) {
        if (line.compare(0, 1, "|") != 0) {
            if (seen) break;
            continue;
        }
        seen = true;
        names += line.substr(0, line.find('|', 1)) + "\n";
    }
    return names;
}

// One table of settings: the parser takes each of its names and no
// neighbour of theirs, and --help, the manual page and the README list
// the same set.
TEST_F(ConfigTest, HelpManualPageAndReadmeListTheSettingsTheParserTakes) {
    std::set<std::string> table;
    for (const pc::SettingHelp& s : pc::setting_help())
        for (const std::string& name : names_in(s.name)) table.insert(name);
    EXPECT_EQ(names_in(pc::settings_summary()), table);
    EXPECT_EQ(names_in(manual_page_settings()), table) << "docs/korvelt.1, ENVIRONMENT";
    EXPECT_EQ(names_in(readme_settings()), table) << "README.md, The emulated PC";

    for (const std::string& name : pc::setting_names()) {
        auto error = parse({name + "={dir}/none/x"});
        EXPECT_EQ(error.value_or("").find("unknown setting"), std::string::npos) << name;
    }
    for (const std::string neighbour : {"KORVELT_FD2", "KORVELT_HD4", "KORVELT_FD0_CHS", "KORVELT_HD4_MAP"})
        EXPECT_EQ(parse({neighbour + "=x"}), neighbour + ": unknown setting");
}

TEST_F(ConfigTest, TheProcessStopsOnARefusedSettingBeforeTheProgramRuns) {
    auto run = test::run_program({"-t"}, {{"KORVELT_DOS", "six"}, {"KORVELT_HD0", dir.file("hd.img")}}, "y");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvelt: KORVELT_DOS: 'six' is not a DOS version such as 6.22\n");
}

}   // namespace
