// SPDX-License-Identifier: MIT
// Test and quick test after install: the all-clear line, each kind of change
// with its rows and summary, and the checksum files that do not load.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string ALL_CLEAR_TEST = "KORVELT test: everything looks fine!\n";
const std::string ALL_CLEAR_QUICK = "KORVELT quick test: everything looks fine!\n";

const std::string MBR_ROW = "!! Hard disk C master boot record has been changed!\n\a";
const std::string BOOT_ROW = "!! Boot record of disk C has been changed!\n\a";
const std::string LOCATION_ROW = "!! There are non specified changes!\n\a";
const std::string VERSION_ROW = "!! DOS version has been changed. Did you perform an upgrade?\n\a";

class Check : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        RunResult r = run_program({"-i"}, disk.env());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Both modes against the expected error streams; an empty one expects
    // the all-clear line.
    void expect(const Env& env, const std::vector<std::string>& test_rows,
                const std::vector<std::string>& quick_rows) {
        RunResult t = run_program({"-t"}, env);
        EXPECT_EQ(t.out, test_rows.empty() ? ALL_CLEAR_TEST : "");
        EXPECT_EQ(t.err, test_rows.empty() ? "" : changes_found(test_rows));
        EXPECT_EQ(t.status, test_rows.empty() ? 0 : 1);
        RunResult q = run_program({"-q"}, env);
        EXPECT_EQ(q.out, quick_rows.empty() ? ALL_CLEAR_QUICK : "");
        EXPECT_EQ(q.err, quick_rows.empty() ? "" : changes_found(quick_rows));
        EXPECT_EQ(q.status, quick_rows.empty() ? 0 : 1);
    }
    TempDir dir;
    SystemDisk disk;
};

TEST_F(Check, UnchangedSystemIsAllClear) { expect(disk.env(), {}, {}); }

TEST_F(Check, ChangedMasterBootRecord) {
    flip_byte(disk.image, 0, 10);
    expect(disk.env(), {MBR_ROW}, {MBR_ROW});
}

TEST_F(Check, ChangedBootRecord) {
    flip_byte(disk.image, 63, 0x100);
    expect(disk.env(), {BOOT_ROW}, {BOOT_ROW});
}

// mlabel puts the label into the boot sector's BPB as well, as DOS's LABEL
// does on a disk with an extended BPB: the boot record row comes first.
TEST_F(Check, VolumeLabelAddedThenRemoved) {
    mlabel(disk.volume, "NEWLABEL");
    const std::string added =
        "!! The volume label of disk C was changed - by you?\n   Before:  \n   Now:     NEWLABEL\n\a";
    expect(disk.env(), {BOOT_ROW, added}, {BOOT_ROW, added});

    ASSERT_EQ(run_program({"-i"}, disk.env(), "y").status, 0);
    run_tool_ok({"mlabel", "-c", "-i", disk.volume.mtools_image(), "::"});
    const std::string removed =
        "!! The volume label of disk C was changed - by you?\n   Before:  NEWLABEL\n   Now:     \n\a";
    expect(disk.env(), {BOOT_ROW, removed}, {BOOT_ROW, removed});
}

// A label entry holding terminal commands (clear the screen, set the
// window title): shown with '?' for each control character on a terminal,
// byte for byte on a pipe.
TEST_F(Check, LabelWithControlCharactersCannotCommandTheTerminal) {
    mlabel(disk.volume, "GOODLABEL");
    ASSERT_EQ(run_program({"-i"}, disk.env(), "y").status, 0);
    // The label's directory entry: its name, then the attribute 08h (the
    // boot sector's copy is followed by the file system's name instead).
    const std::string stored = "\x1b[2J\x1b]0;X\x07 ";
    std::vector<uint8_t> image = read_bytes(disk.image);
    const size_t at = std::string(image.begin(), image.end()).find("GOODLABEL  \x08");
    ASSERT_NE(at, std::string::npos);
    std::copy(stored.begin(), stored.end(), image.begin() + long(at));
    write_bytes(disk.image, image);
    auto row = [](const std::string& label) {
        return "!! The volume label of disk C was changed - by you?\n   Before:  GOODLABE.L\n   Now:     " +
               label + "\n\a";
    };

    RunResult piped = run_program({"-t"}, disk.env());
    EXPECT_EQ(piped.err, changes_found({row("\x1b[2J\x1b]0;.X\x07")}));

    RunResult shown =
        run_on_pty({"-t"}, disk.env(), {{"continue ... ", "x"}}, DEFAULT_RUN_TIMEOUT, false, true);
    EXPECT_EQ(shown.out, changes_found({row("?[2J?]0;.X?")}));
    EXPECT_EQ(shown.status, 1);
}

TEST_F(Check, SystemFileRewrittenInPlaceShowsOnlyInTheTest) {
    flip_byte(disk.image, first_data_sector(disk.volume, "IO.SYS"), 3);
    expect(disk.env(), {"!! Contents of C:\\IO.SYS have been modified!\n\a"}, {});
}

// A DOS leaves an earlier search's longer name after a found name's NUL:
// a file renamed ahead of IO.SYS in the directory changes those bytes of
// IO.SYS's and MSDOS.SYS's search results, and neither entry.
TEST_F(Check, RenameAheadOfTheSystemFilesIsNoChange) {
    std::vector<DiskFile> files = ms_dos_files();
    files.insert(files.begin(), DiskFile{"NOTEBOOK.TXT", "notes", {}});
    SystemDisk ahead = make_hard_disk(dir.file("ahead.img"), files);
    ASSERT_EQ(run_program({"-i"}, ahead.env()).status, 0);
    run_tool_ok({"mren", "-i", ahead.volume.mtools_image(), "::/NOTEBOOK.TXT", "NOTEBOOK.OLD"});
    expect(ahead.env(), {}, {});
}

TEST_F(Check, SystemFileWithAnotherDirectoryEntry) {
    mattrib(disk.volume, {"-r"}, "::/MSDOS.SYS");
    const std::string row = "!! Directory entry of C:\\MSDOS.SYS has been changed!\n\a";
    expect(disk.env(), {row}, {row});
}

// FreeDOS's KERNEL.SYS alone is a family of its own: it is tested as the
// first system file, and the second one's rows never fire.
TEST_F(Check, FreeDosKernelAloneInstallsAndItsChangesShow) {
    SystemDisk freedos = make_hard_disk(dir.file("freedos.img"), freedos_files(), freedos_boot_name);
    RunResult i = run_program({"-i"}, freedos.env());
    EXPECT_EQ(i.err, "");
    ASSERT_EQ(i.status, 0);
    expect(freedos.env(), {}, {});
    flip_byte(freedos.image, first_data_sector(freedos.volume, "KERNEL.SYS"), 3);
    expect(freedos.env(), {"!! Contents of C:\\KERNEL.SYS have been modified!\n\a"}, {});
    mattrib(freedos.volume, {"-r"}, "::/KERNEL.SYS");
    const std::string entry = "!! Directory entry of C:\\KERNEL.SYS has been changed!\n\a";
    expect(freedos.env(), {entry, "!! Contents of C:\\KERNEL.SYS have been modified!\n\a"}, {entry});
}

TEST_F(Check, ComspecNamingAnotherShell) {
    put_file(disk.volume, "::/SHELL2.COM", "another shell, longer than the first" + std::string(1500, 'x'));
    Env env = with(disk.env(), {{"COMSPEC", "C:\\SHELL2.COM"}});
    const std::string comspec_row =
        "!! COMSPEC environment variable is different!\n   Before:  C:\\COMMAND.COM\n   Now:     "
        "C:\\SHELL2.COM\n\a";
    const std::string entry_row = "!! Directory entry of COMMAND.COM has been changed!\n\a";
    const std::string contents_row = "!! Contents of C:\\SHELL2.COM have been modified!\n\a";
    expect(env, {comspec_row, entry_row, contents_row}, {comspec_row, entry_row});
}

TEST_F(Check, ProgramFileChanged) {
    put_file(disk.volume, "::/KORVELT.EXE", "a new version of the program");
    expect(disk.env(),
           {"!! Directory entry of KORVELT.EXE has been changed!\n\a",
            "!! Contents of KORVELT.EXE have been modified!\n\a"},
           {"!! Directory entry of KORVELT.EXE has been changed!\n\a"});
}

TEST_F(Check, DosUpgradeAloneAndWithAnotherChange) {
    Env env = with(disk.env(), {{"KORVELT_DOS", "5.00"}});
    expect(env, {VERSION_ROW}, {VERSION_ROW});
    flip_byte(disk.image, first_data_sector(disk.volume, "MSDOS.SYS"), 0);
    expect(env, {"!! Contents of C:\\MSDOS.SYS have been modified!\n\a", VERSION_ROW}, {VERSION_ROW});
}

// One head: logical sector 63 is now cylinder 1, head 0, sector 1, while
// every byte on the disk stays where it was.
TEST_F(Check, GeometryThatMovesOnlyTheCapturedLocation) {
    Env env = with(disk.env(), {{"KORVELT_HD0_CHS", "320,1,63"}});
    expect(env, {LOCATION_ROW}, {LOCATION_ROW});
    // With the boot record changed too, only that is reported.
    flip_byte(disk.image, 63, 0x100);
    expect(env, {BOOT_ROW}, {BOOT_ROW});
}

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
        RunResult r = run_program({"-i", "H:\\X.DAT", "C"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        good = read_bytes(host.file("X.DAT"));
    }
    void expect_failure(const std::vector<uint8_t>& file, const std::string& message) {
        write_bytes(host.file("X.DAT"), file);
        for (const char* option : {"-t", "-q", "-r"}) {
            SCOPED_TRACE(option);
            RunResult r = run_program({option, "H:\\X.DAT", "C"}, env);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, alerted(message));
            EXPECT_EQ(r.status, 1);
        }
    }
    void expect_loads(const std::vector<uint8_t>& file) {
        write_bytes(host.file("X.DAT"), file);
        RunResult r = run_program({"-q", "H:\\X.DAT", "C"}, env);
        EXPECT_EQ(r.out, ALL_CLEAR_QUICK);
        EXPECT_EQ(r.status, 0);
    }
    std::vector<uint8_t> resealed(void (*change)(check_record&)) {
        check_record rec = record_of(good);
        change(rec);
        seal_record(&rec);
        return bytes_of(rec);
    }
    TempDir dir, host;
    SystemDisk disk;
    Env env;
    std::vector<uint8_t> good;
};

const std::string CORRUPTED = "!! Wrong version or corrupted checksum file H:\\X.DAT!\n\a";

TEST_F(Load, MissingFileOrDirectory) {
    RunResult r = run_program({"-t"}, env);
    EXPECT_EQ(r.err, alerted("!! Error reading C:\\KORVELT.DAT. Use \"-i\" to install.\n\a"));
    EXPECT_EQ(r.status, 1);
    RunResult d = run_program({"-t", "H:\\NODIR\\X.DAT", "C"}, env);
    EXPECT_EQ(d.err, alerted("!! Error reading H:\\NODIR\\X.DAT. Use \"-i\" to install.\n\a"));
}

TEST_F(Load, CorruptedOrForeignRecords) {
    std::vector<uint8_t> one_byte = good;
    one_byte[600] ^= 0x01;
    expect_failure(one_byte, CORRUPTED);
    expect_failure({}, CORRUPTED);
    expect_failure(resealed([](check_record& r) { r.header[39] = 1; }), CORRUPTED);
    expect_failure(resealed([](check_record& r) { r.header[20] = 'x'; }), CORRUPTED);
    expect_failure(resealed([](check_record& r) { put16(r.drive, 0); }),
                   "!! File H:\\X.DAT contains a record of drive A!\n\a");
    // A corrupted file of another drive is reported as corrupted.
    std::vector<uint8_t> both = resealed([](check_record& r) { put16(r.drive, 0); });
    both[700] ^= 0x01;
    expect_failure(both, CORRUPTED);
}

TEST_F(Load, OnlyTheFirst1536BytesCount) {
    std::vector<uint8_t> longer = good;
    longer.insert(longer.end(), 100, 0xEE);
    expect_loads(longer);
    // A hard disk's record cut short lacks its master boot record.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 1024);
    expect_failure(cut, CORRUPTED);
}

TEST(LoadShort, FloppyRecordCutAfterItsBootRecordStillLoads) {
    REQUIRE_DISK_TOOLS();
    TempDir dir, host;
    SystemDisk fd = make_floppy_disk(dir.file("fd.img"));
    Env env = with(fd.env(), {{"KORVELT_DRIVE_H", host.path()}});
    ASSERT_EQ(run_program({"-i", "H:\\X.DAT", "A"}, env).status, 0);
    std::vector<uint8_t> file = read_bytes(host.file("X.DAT"));
    write_bytes(host.file("X.DAT"), std::vector<uint8_t>(file.begin(), file.begin() + 1024));
    RunResult r = run_program({"-t", "H:\\X.DAT", "A"}, env);
    EXPECT_EQ(r.out, ALL_CLEAR_TEST);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}   // namespace
