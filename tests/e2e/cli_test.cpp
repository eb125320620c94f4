// SPDX-License-Identifier: MIT
// The command line, the start-up refusals, the dispatch and the closing
// pause, on machines without disks or with a RAM drive alone.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/settings/config.h"
#include "support/images.h"
#include "support/run_program.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using test::alerted;
using test::Env;
using test::run_program;

const std::string USAGE_TEXT =
    "\n"
    "Usage:    korvelt option [file] [drive]\n"
    "\n"
    "option    -i  installation: creates checksum [file] from [drive]\n"
    "          -t  test: compares checksum [file] to actual bootstrap on [drive]\n"
    "          -q  quick test: just compares (master) bootrecord and dir entries\n"
    "          -r  repair: restores boot record and/or master boot record from\n"
    "              checksum [file] back to [drive]\n"
    "          -e  emergency repair: scans hard disk 0 for the most recent\n"
    "              checksum file data. If file is lost or disk unaccessible.\n"
    "\n"
    "[file]    filename (drive:\\path\\file) of checksum file. Default is\n"
    "          \"[drive]:\\KORVELT.DAT\".\n"
    "\n"
    "[drive]   drive to protect. Default is current drive (DOS 3.x) or boot\n"
    "          drive (DOS 4 or higher). If you want to checksum another boot disk\n"
    "          than the current one, set COMSPEC variable to temporarily point to\n"
    "          the COMMAND.COM involved.\n"
    "\n"
    "Author:   the KORVELT project; report problems in its issue tracker.\n"
    "\n"
    "Version:  Mar 10, 1992.\n";

std::string cannot_load(const std::string& name) {
    return alerted("!! Error reading " + name + ". Use \"-i\" to install.\n\a");
}

std::string cannot_read_boot(char letter) {
    return alerted(std::string("!! Error reading boot record from disk ") + letter + ".\n\a");
}

const std::string NO_DISK = "korvelt: no disk is set: set KORVELT_HD0 or KORVELT_FD0\n";

// The machine's line before a failure on a drive that is not there.
std::string no_drive(char letter) {
    return std::string("korvelt: ") + letter + ": there is no such drive" +
           (letter == 'A' ? " (the boot drive: no hard disk gives a drive C:)" : "") + "\n";
}

// A machine whose one disk is a RAM drive R: that holds no volume: the
// operations run, and its boot drive is A:, which is not there.
Env ram_drive_only(Env env = {}) {
    static test::TempDir dir;
    test::write_bytes(dir.file("ram.img"), std::vector<uint8_t>(512, 0));
    env["KORVELT_RAMDRIVE_R"] = dir.file("ram.img");
    return env;
}

struct Expect {
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

void run_table(const std::vector<Expect>& cases, const Env& env = {}) {
    for (const Expect& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " [" + a + "]";
        test::RunResult r = run_program(c.args, env);
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.status, c.status) << line;
    }
}

TEST(CommandLine, MalformedCommandLinesShowTheUsageText) {
    run_table({
        {{}, USAGE_TEXT, "", 1},
        {{"-i", "Z:\\K.DAT", "c", "extra"}, USAGE_TEXT, "", 1},
        {{"-it"}, USAGE_TEXT, "", 1},
        {{"i"}, USAGE_TEXT, "", 1},
        {{"+i"}, USAGE_TEXT, "", 1},
        {{""}, USAGE_TEXT, "", 1},
        // The option letter is looked at last.
        {{"-x"}, USAGE_TEXT, "", 0},
        {{"/?"}, USAGE_TEXT, "", 0},
        {{"-x", "Z:\\K.DAT"}, USAGE_TEXT, "", 0},
        {{"-x", "Z:\\K.DAT", "1"}, USAGE_TEXT, "", 1},
        {{"-x", "Z:\\K.DAT", ":"}, USAGE_TEXT, "", 1},
        {{"-x", "Z:\\K.DAT", "\xC3\x84"}, USAGE_TEXT, "", 1},
        // Rejected by DOS: no such drive, above the root, a bad character.
        {{"-x", "Q:\\K.DAT"}, USAGE_TEXT, "", 1},
        {{"-x", "Z:\\..\\K.DAT"}, USAGE_TEXT, "", 1},
        {{"-i", "Z:\\K<.DAT", "c"}, USAGE_TEXT, "", 1},
    });
}

// The host's two options, alone on the command line, whatever the machine
// settings say; with anything more they are DOS arguments like any other.
TEST(CommandLine, VersionAndHelp) {
    LINUX_BUILD_ONLY("--version and --help are options of the Linux program, not of the DOS one");
    const Env broken = {{"KORVELT_HD0", "/nonexistent/hd.img"}};
    test::RunResult version = run_program({"--version"}, broken);
    EXPECT_EQ(version.out, "korvelt 1.0.0\nVersion:  Mar 10, 1992.\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);

    // The usage text, then the table of settings the parser takes.
    test::RunResult help = run_program({"--help"}, broken);
    EXPECT_EQ(help.out, USAGE_TEXT + "\n" + pc::settings_summary());
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);

    run_table({
        {{"--help", "C:\\K.DAT"}, USAGE_TEXT, "", 1},
        {{"--version", "x", "c"}, USAGE_TEXT, "", 1},
        {{"-help"}, USAGE_TEXT, "", 1},
        {{"--"}, USAGE_TEXT, "", 0},
    });
}

TEST(CommandLine, OldDosIsRefusedBeforeTheArgumentsAreLookedAt) {
    const std::string refusal = "This program requires DOS version 3 or higher.\n";
    run_table({{{}, "", refusal, 1}, {{"-it"}, "", refusal, 1}, {{"-i"}, "", refusal, 1}},
              {{"KORVELT_DOS", "2.11"}});
}

TEST(CommandLine, NoMemoryForTheWorkBuffer) {
    run_table({{{"-i"}, "", "Out of memory.\n", 1}, {{"-x"}, "", "Out of memory.\n", 1}},
              {{"KORVELT_FAULTS", "alloc"}});
}

// Without a disk, an operation is a malformed machine, whichever way its
// letter is written, and nothing is read; the command line is looked at
// first all the same (above). With a disk, the boot drive is still A:,
// which is not there: install fails at the boot record, the others at the
// checksum file.
TEST(CommandLine, OptionLetterInEitherCaseAfterDashOrSlash) {
    run_table({
        {{"-i"}, "", NO_DISK, 1},
        {{"-I"}, "", NO_DISK, 1},
        {{"/i"}, "", NO_DISK, 1},
        {{"-t"}, "", NO_DISK, 1},
        {{"-T"}, "", NO_DISK, 1},
        {{"/Q"}, "", NO_DISK, 1},
        {{"-r"}, "", NO_DISK, 1},
        {{"/e"}, "", NO_DISK, 1},
    });
    run_table(
        {
            {{"/i"}, "", no_drive('A') + cannot_read_boot('A'), 1},
            {{"-T"}, "", no_drive('A') + cannot_load("A:\\KORVELT.DAT"), 1},
            {{"-r"}, "", no_drive('A') + cannot_load("A:\\KORVELT.DAT"), 1},
        },
        ram_drive_only());
}

TEST(CommandLine, DriveArgumentCountsByItsFirstLetter) {
    run_table(
        {
            {{"-i", "Z:\\K.DAT", "c"}, "", no_drive('C') + cannot_read_boot('C'), 1},
            {{"-i", "Z:\\K.DAT", "C:"}, "", no_drive('C') + cannot_read_boot('C'), 1},
            {{"-i", "Z:\\K.DAT", "Cx"}, "", no_drive('C') + cannot_read_boot('C'), 1},
            {{"-i", "Z:\\K.DAT", "q"}, "", no_drive('Q') + cannot_read_boot('Q'), 1},
            {{"-t", "Z:\\K.DAT", "c"}, "", cannot_load("Z:\\K.DAT"), 1},
        },
        ram_drive_only());
}

TEST(CommandLine, FileArgumentIsExpandedAgainstTheCurrentDirectory) {
    test::TempDir host;
    ASSERT_EQ(mkdir(host.file("SUB").c_str(), 0755), 0);
    Env env = ram_drive_only({{"KORVELT_DRIVE_D", host.path()}, {"KORVELT_CWD", "D:\\SUB"}});
    run_table(
        {
            {{"-t", "k.dat"}, "", cannot_load("D:\\SUB\\K.DAT"), 1},
            {{"-t", "..\\other.dat"}, "", cannot_load("D:\\OTHER.DAT"), 1},
            {{"-r", "/sub/./verylongname.text", "d"}, "", cannot_load("D:\\SUB\\VERYLONG.TEX"), 1},
            // A bare drive is its current directory, as DOS's TRUENAME makes it.
            {{"-t", "d:"}, "", cannot_load("D:\\SUB"), 1},
        },
        env);
    run_table({{{"-t", "C:"}, "", cannot_load("C:\\"), 1}},
              ram_drive_only({{"KORVELT_DRIVE_C", host.path()}}));
}

TEST(CommandLine, DefaultDriveIsTheCurrentOneUnderDos3AndTheBootDriveLater) {
    test::TempDir host;
    Env env =
        ram_drive_only({{"KORVELT_DRIVE_D", host.path()}, {"KORVELT_CWD", "D:\\"}, {"KORVELT_BOOT", "Z"}});
    env["KORVELT_DOS"] = "3.30";
    run_table({{{"-t"}, "", cannot_load("D:\\KORVELT.DAT"), 1}}, env);
    env["KORVELT_DOS"] = "4.00";
    run_table({{{"-t"}, "", cannot_load("Z:\\KORVELT.DAT"), 1}}, env);
    // A drive argument wins over both.
    run_table({{{"-t", "Z:\\K.DAT", "D"}, "", cannot_load("Z:\\K.DAT"), 1}}, env);
}

// A report that cannot be written is a failed run, as for any command-line
// tool: standard output to a full disk, or the error stream.
TEST(Streams, AFailedWriteOfEitherStreamEndsWithStatus1) {
    const std::string full = "korvelt: cannot write standard output: No space left on device\n";
    const test::RunOptions out_full{"/dev/full", "", false, ""}, err_full{"", "/dev/full", false, ""};
    test::RunResult usage = test::run_with({"-x"}, {}, "", out_full);
    EXPECT_EQ(usage.err, full);
    EXPECT_EQ(usage.status, 1);

    REQUIRE_DISK_TOOLS();
    test::TempDir dir;
    test::SystemDisk disk = test::make_hard_disk(dir.file("hd.img"));
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    for (const char* option : {"-q", "-t"}) {
        SCOPED_TRACE(option);
        test::RunResult r = test::run_with({option}, disk.env(), "", out_full);
        EXPECT_EQ(r.err, full);
        EXPECT_EQ(r.status, 1);
    }
    // The repair's questions and reports go to the error stream.
    test::RunResult repair = test::run_with({"-r"}, disk.env(), "nn", err_full);
    EXPECT_EQ(repair.out, "");
    EXPECT_EQ(repair.err, "");
    EXPECT_EQ(repair.status, 1);
    EXPECT_EQ(run_program({"-r"}, disk.env(), "nn").status, 0);
}

TEST(ClosingPause, WaitsForExactlyOneKeyWithoutEcho) {
    // One key, typed once the prompt shows: a run that waited for a second
    // one would time out.
    test::RunResult r = test::run_on_pty(
        {"-t"}, ram_drive_only(), {{"Press any key to continue ... ", "a", true}}, std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");   // the key is not echoed
    EXPECT_EQ(r.err, no_drive('A') + cannot_load("A:\\KORVELT.DAT"));
}

TEST(ClosingPause, EndOfInputDoesNotHang) {
    test::RunResult r = run_program({"-t"}, ram_drive_only(), "", std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, no_drive('A') + cannot_load("A:\\KORVELT.DAT"));
}

TEST(ClosingPause, NoPauseWithoutAnAlert) {
    // Nothing is typed: a run that waited for a key would time out.
    test::RunResult r = test::run_on_pty({"-x"}, {}, {}, std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE_TEXT);
}

}   // namespace
