// SPDX-License-Identifier: MIT
// Every failure says why: the line the machine writes before the program's
// own message where the host or the machine knows the reason, the lines it
// writes at start on what DOS could not make of the disks, and the same in
// korvelt-inspect. The program's own text and exit status are those of a
// run without the line.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_nbd.h"
#include "support/inspect_run.h"
#include "support/nbd_servers.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

std::string boot_read_failed(char letter) {
    return alerted(std::string("!! Error reading boot record from disk ") + letter + ".\n\a");
}

// A disk installed on C:, with a copy of its checksum file on host drive H:.
class Reasons : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
        ASSERT_EQ(run_program({"-i"}, env).status, 0);
        ASSERT_EQ(run_program({"-i", "H:\\KORVELT.DAT", "C"}, env).status, 0);
    }

    TempDir dir, host;
    SystemDisk disk;
    Env env;
};

// What makes a run fail, the machine's line before the failure ("" for a
// failure that is the disk's own), the program's message; and the exit
// status of korvelt-inspect check there, which gives the same reason in
// its JSON when it cannot make the check (it writes nothing: a write's
// failure is none of its).
struct Failing {
    const char* what;
    std::function<Env()> machine;
    std::vector<std::string> args;
    std::string why, message;
    int inspect_status;
};

TEST_F(Reasons, EachFailureIsPrecededByTheMachinesReason) {
    REQUIRE_TOOLS("nbdkit");
    std::unique_ptr<Nbdkit> read_only;
    std::unique_ptr<HostileNbd> hangs_up;
    const std::string file = "H:\\KORVELT.DAT";
    const Failing cases[] = {
        {"an export nbdkit serves read-only",
         [&] {
             read_only = std::make_unique<Nbdkit>(dir.file("ro.sock"),
                                                  std::vector<std::string>{"-r", "file", disk.image});
             return with(env, {{"KORVELT_HD0", read_only->uri()}});
         },
         {"-i", "C:\\NEW.DAT"},
         "cannot write '{uri}': the NBD export is read-only",
         alerted("!! Error writing new file C:\\NEW.DAT.\n\a"),
         0},
        {"a server that hangs up as the boot record is read",
         [&] {
             hangs_up = std::make_unique<HostileNbd>(dir.file("hostile.sock"), disk.image,
                                                     HostileNbd::Fault::hang_up_on_read, 63 * 512);
             return with(env, {{"KORVELT_HD0", hangs_up->uri()}});
         },
         {"-t", file, "C"},
         "cannot read '{uri}': NBD connection lost: the server closed the connection",
         boot_read_failed('C'),
         2},
        {"a boot record whose BPB was overwritten",
         [&] {
             write_sector(disk.image, 63, std::vector<uint8_t>(512, 0xF6));
             return env;
         },
         {"-t"},
         "C: cannot be read: its boot record does not hold a valid BPB (korvelt -e, or -r with a copy on a "
         "host "
         "drive)",
         alerted("!! Error reading C:\\KORVELT.DAT. Use \"-i\" to install.\n\a"),
         1},
        {"a RAM drive's image whose permission bits grant no write",
         [&] {
             make_floppy_disk(dir.file("ram.img"));
             chmod(dir.file("ram.img").c_str(), 0444);
             return with(env, {{"KORVELT_RAMDRIVE_R", dir.file("ram.img")}});
         },
         {"-i", "R:\\KORVELT.DAT", "C"},
         "KORVELT_RAMDRIVE_R: cannot write '" + dir.file("ram.img") + "': its permission bits grant no write",
         alerted("!! Error writing new file R:\\KORVELT.DAT.\n\a"),
         0},
        {"a bad area of a ddrescue mapfile, the disk's own failure",
         [&] {
             const uint64_t total = read_bytes(disk.image).size() / 512;
             write_bytes(dir.file("hd.map"), to_bytes(bad_sectors_map(63, 64, total)));
             return with(env, {{"KORVELT_HD0_MAP", dir.file("hd.map")}});
         },
         {"-t", file, "C"},
         "",
         boot_read_failed('C'),
         2},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = read_bytes(disk.image);
        const Env machine = c.machine();
        std::string why = c.why;
        if (const size_t at = why.find("{uri}"); at != std::string::npos)
            why = "KORVELT_HD0: " + why.replace(at, 5, machine.at("KORVELT_HD0"));
        const RunResult r = run_program(c.args, machine);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (why.empty() ? "" : "korvelt: " + why + "\n") + c.message);
        EXPECT_EQ(r.status, 1);

        const Inspected j = inspect_json({"check", file, "C"}, machine);
        EXPECT_EQ(j.run.status, c.inspect_status) << j.run.err;
        if (c.inspect_status == 2) {
            const inspect::json::Value* reason = j.doc.find("reason");
            ASSERT_TRUE(reason);
            EXPECT_EQ(reason->text, why);
        }
        write_bytes(disk.image, image);
    }
}

// korvelt-inspect check on a drive DOS cannot read: the master boot record
// and the boot record read through the BIOS at the recorded place, the
// changed regions named, why DOS cannot read the drive and the repairs;
// after korvelt -e the drive checks clean.
TEST_F(Reasons, CheckOfADriveDosCannotReadComparesWhatTheBiosReads) {
    std::vector<uint8_t> boot = read_sector(disk.image, 63);
    std::fill(boot.begin() + 11, boot.begin() + 36, 0);   // the BPB
    write_sector(disk.image, 63, boot);
    const Inspected j = inspect_json({"check", "H:\\KORVELT.DAT", "C"}, env);
    EXPECT_EQ(j.run.status, 1) << j.run.err;
    const auto& rows = at(j.doc, "rows").items;
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(at(rows[0], "verdict").text, "same");
    EXPECT_EQ(at(rows[1], "verdict").text, "changed");
    EXPECT_EQ(at(at(rows[1], "diff").items[0], "region").text, "BPB_BytsPerSec");
    for (size_t i = 2; i < rows.size(); ++i)
        EXPECT_EQ(at(rows[i], "reason").text, "DOS cannot read drive C:");
    const inspect::json::Value& unreadable = at(j.doc, "unreadable");
    EXPECT_EQ(
        at(unreadable, "why").text,
        "C: cannot be read: its boot record does not hold a valid BPB (korvelt -e, or -r with a copy on a "
        "host drive)");
    ASSERT_EQ(at(unreadable, "repairs").items.size(), 2u);
    EXPECT_EQ(at(unreadable, "repairs").items[0].text.rfind("korvelt -e", 0), 0u);
    EXPECT_EQ(at(unreadable, "repairs").items[1].text, "korvelt -r 'H:\\KORVELT.DAT' C");

    ASSERT_EQ(run_program({"-e"}, env, "yy").status, 0);
    EXPECT_EQ(run_inspect({"check", "H:\\KORVELT.DAT", "C"}, env).status, 0);
}

// A machine whose disk DOS makes less of than it holds: the line at start,
// the same line in korvelt-inspect machine, and why the boot drive is the
// one it is. The run goes on as it would without the line.
struct Booted {
    const char* what;
    std::string sfdisk;                  // the disk's partitions; "" for a scrambled table
    std::vector<uint64_t> volumes;       // sectors where a FAT16 volume with DOS's files is made
    Env more;                            // further settings
    std::vector<std::string> warnings;   // at start, without "korvelt: "
    std::string after;                   // what korvelt -i writes on the error stream then
    int status;
    std::string boot_why;
};

TEST(BootedMachine, SaysWhatDosMadeOfTheDisksAtStart) {
    REQUIRE_DISK_TOOLS();
    const std::string no_c = "no hard disk gives a drive C:";
    const std::string on_a = "korvelt: A: there is no such drive (the boot drive: " + no_c + ")\n" +
                             alerted("!! Error reading boot record from disk A.\n\a");
    const std::string c_from_hd0 = "KORVELT_HD0's first DOS partition gives drive C:";
    const Booted cases[] = {
        {"FAT32 under DOS 6.22",
         "start=2048, type=b\n",
         {},
         {},
         {"KORVELT_HD0: partition entry 1, type 0Bh FAT32, gets no drive letter: DOS 6.22 reads no FAT32 "
          "(KORVELT_DOS=7.10 does)"},
         on_a,
         1,
         no_c},
        {"a Linux partition beside C:",
         "start=63, size=20097, type=6\nstart=20160, type=83\n",
         {63},
         {},
         {"KORVELT_HD0: partition entry 2, type 83h Linux, gets no drive letter: DOS gives letters to FAT12 "
          "and "
          "FAT16 partitions alone (types 01h, 04h, 06h, 0Eh)"},
         "",
         0,
         c_from_hd0},
        {"a scrambled partition table",
         "",
         {},
         {},
         {no_volume().substr(9, no_volume().size() - 10)},
         on_a,
         1,
         no_c},
    };
    for (const Booted& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir.file("hd.img");
        make_blank(image, 40320 * 512);
        if (c.sfdisk.empty()) {
            std::vector<uint8_t> mbr(512);
            for (size_t i = 0; i < mbr.size(); ++i) mbr[i] = uint8_t(i * 151 + 7);
            mbr[510] = 0x55, mbr[511] = 0xAA;
            write_sector(image, 0, mbr);
        } else {
            run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, c.sfdisk);
        }
        for (uint64_t start : c.volumes) make_system_volume(image, start, 20097);
        SystemDisk d;
        d.image = image;
        const Env env = with(d.env(), c.more);
        std::string lines;
        for (const std::string& w : c.warnings) lines += "korvelt: " + w + "\n";
        const RunResult r = run_program({"-i"}, env);
        EXPECT_EQ(r.err, lines + c.after);
        EXPECT_EQ(r.status, c.status);

        const Inspected m = inspect_json({"machine"}, env);
        std::vector<std::string> said;
        for (const auto& w : at(m.doc, "warnings").items) said.push_back(w.text);
        EXPECT_EQ(said, c.warnings);
        EXPECT_EQ(at(at(m.doc, "dos"), "boot_drive_why").text, c.boot_why);
    }
}

// An 8 GiB disk whose D: runs past cylinder 1023: no CHS geometry reaches
// it. C: is installed all the same, after the line.
TEST(BootedMachine, AVolumePastCylinder1023IsSaidAtStart) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const std::string image = dir.file("hd.img");
    make_blank(image, 8ull << 30);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image},
                "start=63, size=40257, type=6\nstart=16000000, type=6\n");
    SystemDisk d = make_system_volume(image, 63, 40257);
    const RunResult r = run_program({"-i"}, d.env());
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(line,
              "korvelt: KORVELT_HD0: D: (partition entry 2, type 06h FAT16 (32 MB and over)) reaches sector "
              "16777215, beyond cylinder 1023 of the BIOS geometry 1024 x 255 x 63: DOS cannot read it from "
              "sector 16450560 on (no CHS geometry reaches further; a DOS 7, KORVELT_DOS=7.10, reads it by "
              "sector number)");
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_EQ(r.out, "New file C:\\KORVELT.DAT installed.\n");
    EXPECT_EQ(r.status, 0);
    const Inspected m = inspect_json({"machine"}, d.env());
    ASSERT_EQ(at(m.doc, "warnings").items.size(), 1u);
    EXPECT_EQ("korvelt: " + at(m.doc, "warnings").items[0].text, line);
}

// Without a disk an operation is a malformed machine; korvelt-inspect
// machine says so first.
TEST(BootedMachine, WithoutADiskMachineSaysAnOperationIsRefused) {
    const Inspected m = inspect_json({"machine"}, {});
    ASSERT_EQ(at(m.doc, "warnings").items.size(), 1u);
    EXPECT_EQ(at(m.doc, "warnings").items[0].text,
              "no disk is set: set KORVELT_HD0 or KORVELT_FD0 (korvelt refuses every operation)");
    EXPECT_EQ(at(at(m.doc, "dos"), "boot_drive_why").text, "no hard disk gives a drive C:");
}

}   // namespace
