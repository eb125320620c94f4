// SPDX-License-Identifier: MIT
// The snapshot as install records it: the boot record and its BIOS
// location, the master boot record, the kind of system files, and every way
// the collection can fail.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/inspect_run.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string INSTALLED = "New file C:\\KORVELT.DAT installed.\n";

struct Location {
    uint8_t drive, cyl, head, sect;
};

void expect_location(const check_record& rec, Location l) {
    EXPECT_EQ(rec.bios_drive, l.drive);
    EXPECT_EQ(rec.bios_cyl, l.cyl);
    EXPECT_EQ(rec.bios_head, l.head);
    EXPECT_EQ(rec.bios_sect, l.sect);
}

bool has_file(const Volume& v, const std::string& name) {
    for (const MdirEntry& e : parse_mdir(mdir_a(v)))
        if (e.name == name) return true;
    return false;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DISK_TOOLS(); }
    check_record installed_record(const SystemDisk& d, const std::string& name = "::/KORVELT.DAT") {
        return record_of(read_dos_file(d.volume, name));
    }
    TempDir dir;
};

TEST_F(Capture, HardDiskBootRecordAtSector63IsReadFromHead1) {
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    RunResult r = run_program({"-i"}, d.env());
    EXPECT_EQ(r.out, INSTALLED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    check_record rec = installed_record(d);
    expect_location(rec, {0x80, 0, 1, 1});
    EXPECT_EQ(std::vector<uint8_t>(rec.boot_sector, rec.boot_sector + 512), read_sector(d.image, 63));
    EXPECT_EQ(std::vector<uint8_t>(rec.mbr, rec.mbr + 512), read_sector(d.image, 0));
}

TEST_F(Capture, FloppyBootRecordHasNoMasterBootRecord) {
    SystemDisk d = make_floppy_disk(dir.file("fd.img"));
    RunResult r = run_program({"-i"}, d.env());
    EXPECT_EQ(r.out, "New file A:\\KORVELT.DAT installed.\n");
    EXPECT_EQ(r.status, 0);
    check_record rec = installed_record(d);
    expect_location(rec, {0x00, 0, 0, 1});
    EXPECT_EQ(std::vector<uint8_t>(rec.boot_sector, rec.boot_sector + 512), read_sector(d.image, 0));
    EXPECT_EQ(std::vector<uint8_t>(rec.mbr, rec.mbr + 512), std::vector<uint8_t>(512, 0));
}

TEST_F(Capture, RamDriveHasNoLocationAndGetsNoChecksumFile) {
    SystemDisk d = make_floppy_disk(dir.file("ram.img"));
    Env env = {{"KORVELT_RAMDRIVE_R", d.image},
               {"KORVELT_BOOT", "R"},
               {"KORVELT_SELF", "R:\\KORVELT.EXE"},
               {"COMSPEC", "R:\\COMMAND.COM"}};
    RunResult r = run_program({"-i"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, alerted("!! Error: couldn't assess BIOS disk location of boot record.\n\a"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has_file(d.volume, "KORVELT.DAT"));
}

// The floppy installed in drive A:, then served as a RAM drive: DOS reads
// its boot record without the BIOS, and a test has no place to compare and
// no master boot record it read.
TEST_F(Capture, TestWhoseCaptureSawNoRequestEndsAsInstallDoes) {
    SystemDisk d = make_floppy_disk(dir.file("fd.img"));
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    Env ram = d.env();
    ram.erase("KORVELT_FD0");
    ram["KORVELT_RAMDRIVE_A"] = d.image;
    for (const char* option : {"-t", "-q"}) {
        RunResult r = run_program({option}, ram);
        EXPECT_EQ(r.out, "") << option;
        EXPECT_EQ(r.err, alerted("!! Error: couldn't assess BIOS disk location of boot record.\n\a"))
            << option;
        EXPECT_EQ(r.status, 1) << option;
    }
}

// COMSPEC as the shell that CONFIG.SYS's SHELL= names sets it at boot,
// unless the host's COMSPEC is given: a disk installed with the host's
// naming the same shell tests clean without it.
TEST_F(Capture, ComspecIsWhatConfigSysStartsUnlessTheHostSetsIt) {
    std::vector<DiskFile> files = ms_dos_files();
    files.push_back({"CONFIG.SYS", "FILES=20\r\nSHELL=C:\\DOS\\COMMAND.COM C:\\DOS\\ /P\r\n", {}});
    SystemDisk d = make_hard_disk(dir.file("hd.img"), files);
    mmd(d.volume, "::/DOS");
    const std::string shell = "the shell in C:\\DOS" + std::string(3000, 's');
    put_file(d.volume, "::/DOS/COMMAND.COM", shell);
    Env booted = d.env();
    booted.erase("COMSPEC");

    ASSERT_EQ(run_program({"-i"}, with(booted, {{"COMSPEC", "C:\\DOS\\COMMAND.COM"}})).status, 0);
    check_record rec = installed_record(d);
    EXPECT_STREQ(rec.comspec, "C:\\DOS\\COMMAND.COM");
    EXPECT_EQ(get32(rec.shell_entry.size), shell.size());
    EXPECT_EQ(run_program({"-t"}, booted).out, "KORVELT test: everything looks fine!\n");

    const RunResult host = run_program({"-q"}, d.env());
    EXPECT_NE(host.err.find("   Now:     C:\\COMMAND.COM\n"), std::string::npos) << host.err;
    EXPECT_EQ(at(at(inspect_json({"machine"}, booted).doc, "dos"), "comspec_from").text, "config_sys");
    EXPECT_EQ(at(at(inspect_json({"machine"}, d.env()).doc, "dos"), "comspec_from").text, "host");
}

TEST_F(Capture, RequestRetriedAfterAFailureIsTheOneRecorded) {
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    RunResult r = run_program({"-i"}, with(d.env(), {{"KORVELT_FAULTS", "read:80:1@63:10"}}));
    EXPECT_EQ(r.out, INSTALLED);
    EXPECT_EQ(r.status, 0);
    expect_location(installed_record(d), {0x80, 0, 1, 1});
}

TEST_F(Capture, CurrentDriveIsBackBeforeTheShellIsRead) {
    // The shell is named relative to the current drive C:, and the floppy
    // being protected has none: only a restored current drive finds it.
    SystemDisk hd = make_hard_disk(dir.file("hd.img"));
    std::vector<DiskFile> files = ms_dos_files();
    files.resize(2);
    SystemDisk fd = make_floppy_disk(dir.file("fd.img"), files);
    Env env = with(hd.env(), {{"KORVELT_FD0", fd.image}, {"COMSPEC", "COMMAND.COM"}});
    RunResult r = run_program({"-i", "C:\\A.DAT", "a"}, env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "New file C:\\A.DAT installed.\n");
    check_record rec = installed_record(hd, "::/A.DAT");
    EXPECT_EQ(get16(rec.drive), 0);
    EXPECT_STREQ(rec.shell_entry.name, "COMMAND.COM");
    EXPECT_EQ(get32(rec.shell_sum),
              word_checksum(ms_dos_files()[2].contents.data(), (uint16_t)ms_dos_files()[2].contents.size()));
}

TEST_F(Capture, ZeroByteSystemFileSumsToZero) {
    std::vector<DiskFile> files = ms_dos_files();
    files[1].contents.clear();
    SystemDisk d = make_hard_disk(dir.file("hd.img"), files);
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    check_record rec = installed_record(d);
    EXPECT_EQ(get32(rec.dos_entry.size), 0x5C000000u);
    EXPECT_EQ(get32(rec.dos_sum), 0u);
    RunResult t = run_program({"-t"}, d.env());
    EXPECT_EQ(t.out, "KORVELT test: everything looks fine!\n");
    EXPECT_EQ(t.status, 0);
}

// Word k of the whole file rotated left by k mod 16, summed modulo 2^32.
uint32_t whole_file_sum(const std::string& bytes) {
    uint32_t sum = 0;
    for (size_t k = 0; 2 * k + 1 < bytes.size(); ++k) {
        const unsigned word = uint8_t(bytes[2 * k]) | uint8_t(bytes[2 * k + 1]) << 8;
        const unsigned r = k % 16;
        sum += uint16_t(word << r | word >> (16 - r));
    }
    return sum;
}

// Larger than the work buffer: read in pieces, summed as one, every byte
// of the file at every size.
TEST_F(Capture, LargeFilesAreSummedWhole) {
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    for (size_t size : {61440u, 61441u, 65535u, 65536u, 70000u, 131073u}) {
        SCOPED_TRACE(size);
        std::string contents(size, '\0');
        for (size_t i = 0; i < size; ++i) contents[i] = char(i * 7 + i / 251);
        put_file(d.volume, "::/COMMAND.COM", contents);
        RunResult r = run_program({"-i"}, d.env(), "y");
        ASSERT_EQ(r.status, 0) << r.err;
        check_record rec = installed_record(d);
        EXPECT_EQ(get32(rec.shell_entry.size), size);
        EXPECT_EQ(get32(rec.shell_sum), whole_file_sum(contents));
    }
}

TEST_F(Capture, QuickTestReadsNoFileContents) {
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    std::string bad =
        "read:80:1@" + std::to_string(first_data_sector(d.volume, "COMMAND.COM")) + ":10:always";
    Env env = with(d.env(), {{"KORVELT_FAULTS", bad}});
    RunResult q = run_program({"-q"}, env);
    EXPECT_EQ(q.out, "KORVELT quick test: everything looks fine!\n");
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.status, 0);
    RunResult t = run_program({"-t"}, env);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, alerted("!! Error: can't read C:\\COMMAND.COM.\n\a"));
    EXPECT_EQ(t.status, 1);
}

// One name of each family in the root; which of them counts.
struct Family {
    const char* what;
    std::string boot_names;
    std::vector<std::string> root;   // in directory order; "DIR:X" makes a directory
    const char* bio;                 // nullptr: the system files are not found
    const char* dos;                 // "" with KERNEL.SYS alone
};

TEST_F(Capture, KindOfSystemFilesFromBootSectorAndDirectoryOrder) {
    const std::string neither(22, 'x');
    const std::string both = std::string(ms_boot_names) + ibm_boot_names;
    const Family cases[] = {
        {"MS boot sector, MS files", ms_boot_names, {"IO.SYS", "MSDOS.SYS"}, "IO.SYS", "MSDOS.SYS"},
        {"IBM boot sector, IBM files",
         ibm_boot_names,
         {"IBMBIO.COM", "IBMDOS.COM"},
         "IBMBIO.COM",
         "IBMDOS.COM"},
        {"MS boot sector, IBM files", ms_boot_names, {"IBMBIO.COM", "IBMDOS.COM"}, nullptr, nullptr},
        {"IBM boot sector, MS files", ibm_boot_names, {"IO.SYS", "MSDOS.SYS"}, nullptr, nullptr},
        {"neither name, IO.SYS first", neither, {"IO.SYS", "IBMDOS.COM"}, nullptr, nullptr},
        {"neither name, IBMDOS.COM first", neither, {"IBMDOS.COM", "IO.SYS"}, nullptr, nullptr},
        {"neither name, IBM first",
         neither,
         {"IBMDOS.COM", "MSDOS.SYS", "IO.SYS", "IBMBIO.COM"},
         "IBMBIO.COM",
         "IBMDOS.COM"},
        {"both names, MS first",
         both,
         {"MSDOS.SYS", "IBMBIO.COM", "IBMDOS.COM", "IO.SYS"},
         "IO.SYS",
         "MSDOS.SYS"},
        {"both names, IBM first",
         both,
         {"IBMBIO.COM", "IO.SYS", "MSDOS.SYS", "IBMDOS.COM"},
         "IBMBIO.COM",
         "IBMDOS.COM"},
        {"only in a directory, or a directory",
         ms_boot_names,
         {"DIR:IO.SYS", "MSDOS.SYS", "DIR:SUB", "SUB/IO.SYS"},
         nullptr,
         nullptr},
        {"FreeDOS boot sector, KERNEL.SYS alone", freedos_boot_name, {"KERNEL.SYS"}, "KERNEL.SYS", ""},
        {"KERNEL.SYS ahead of an MS pair",
         ms_boot_names,
         {"KERNEL.SYS", "IO.SYS", "MSDOS.SYS"},
         "IO.SYS",
         "MSDOS.SYS"},
        {"KERNEL.SYS beside an IBM pair",
         neither,
         {"IBMDOS.COM", "KERNEL.SYS", "IBMBIO.COM"},
         "IBMBIO.COM",
         "IBMDOS.COM"},
        {"KERNEL.SYS beside half of a pair",
         ms_boot_names,
         {"IO.SYS", "KERNEL.SYS", "IBMDOS.COM"},
         "KERNEL.SYS",
         ""},
        {"KERNEL.SYS only in a directory",
         freedos_boot_name,
         {"DIR:KERNEL.SYS", "DIR:SUB", "SUB/KERNEL.SYS"},
         nullptr,
         nullptr},
    };
    int n = 0;
    for (const Family& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir.file("fd" + std::to_string(n++) + ".img");
        make_floppy(image, "1440");
        SystemDisk d{image, Volume{image, 0}, true};
        // Directories first, so that they take their place in the order.
        for (const std::string& name : c.root) {
            if (name.rfind("DIR:", 0) == 0)
                mmd(d.volume, "::/" + name.substr(4));
            else
                put_file(d.volume, "::/" + name, "contents of " + name);
        }
        put_file(d.volume, "::/COMMAND.COM", "shell");
        put_file(d.volume, "::/KORVELT.EXE", "program");
        write_boot_names(d.volume, c.boot_names);

        RunResult r = run_program({"-i"}, d.env());
        if (!c.bio) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, alerted("!! Error: can't find DOS system files on disk A.\n\a"));
            EXPECT_EQ(r.status, 1);
            continue;
        }
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.status, 0);
        check_record rec = installed_record(d);
        const bool ms = std::string(c.bio) == "IO.SYS", kernel = !*c.dos;
        // KERNEL.SYS alone: both flags, and the second file's entry and sum all zero.
        EXPECT_EQ(rec.sys_ms, ms || kernel ? 1 : 0);
        EXPECT_EQ(rec.sys_ibm, ms && !kernel ? 0 : 1);
        EXPECT_STREQ(rec.bio_entry.name, c.bio);
        EXPECT_EQ(rec.bio_entry.size[3], '\\');
        EXPECT_STREQ(rec.dos_entry.name, c.dos);
        if (kernel) {
            EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&rec.dos_entry),
                                           reinterpret_cast<const uint8_t*>(&rec.dos_entry + 1)),
                      std::vector<uint8_t>(sizeof rec.dos_entry, 0));
            EXPECT_EQ(get32(rec.dos_sum), 0u);
        }
        // The test looks for the same family again.
        EXPECT_EQ(run_program({"-q"}, d.env()).status, 0);
    }
}

struct Failure {
    const char* what;
    Env settings;
    std::string message;
};

TEST_F(Capture, EveryFailureNamesWhatFailed) {
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    auto fault_on = [&](const std::string& name) {
        return "read:80:1@" + std::to_string(first_data_sector(d.volume, name)) + ":10:always";
    };
    const Failure cases[] = {
        {"boot record unreadable",
         {{"KORVELT_FAULTS", "read:80:1@63:10:always"}},
         "!! Error reading boot record from disk C.\n\a"},
        // The partition table is read once when the machine starts.
        {"master boot record unreadable",
         {{"KORVELT_FAULTS", "read:80:2@0:10"}},
         "!! Error reading master boot record from hard disk 0.\n\a"},
        {"no shell", {{"COMSPEC", "C:\\NOPE.COM"}}, "!! Error: can't find C:\\NOPE.COM.\n\a"},
        {"empty COMSPEC", {{"COMSPEC", ""}}, "!! Error: can't find .\n\a"},
        {"COMSPEC too long",
         {{"COMSPEC", "C:\\" + std::string(77, 'A')}},
         "!! Error: COMSPEC is longer than 79 characters.\n\a"},
        {"no program file", {{"KORVELT_SELF", "C:\\NOPE.EXE"}}, "!! Error: can't find C:\\NOPE.EXE.\n\a"},
        {"first system file unreadable",
         {{"KORVELT_FAULTS", fault_on("IO.SYS")}},
         "!! Error: can't read \\IO.SYS.\n\a"},
        {"second system file unreadable",
         {{"KORVELT_FAULTS", fault_on("MSDOS.SYS")}},
         "!! Error: can't read \\MSDOS.SYS.\n\a"},
        {"shell unreadable",
         {{"KORVELT_FAULTS", fault_on("COMMAND.COM")}},
         "!! Error: can't read C:\\COMMAND.COM.\n\a"},
        {"program file unreadable",
         {{"KORVELT_FAULTS", fault_on("KORVELT.EXE")}},
         "!! Error: can't read C:\\KORVELT.EXE.\n\a"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_program({"-i"}, with(d.env(), c.settings));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, alerted(c.message));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(has_file(d.volume, "KORVELT.DAT"));
    // 79 characters still fit; the shell is then looked for.
    RunResult r = run_program({"-i"}, with(d.env(), {{"COMSPEC", "C:\\" + std::string(76, 'A')}}));
    EXPECT_EQ(r.err, alerted("!! Error: can't find C:\\" + std::string(76, 'A') + ".\n\a"));
}

}   // namespace
