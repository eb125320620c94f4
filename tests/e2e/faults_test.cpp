// SPDX-License-Identifier: MIT
// Disk faults end to end. A read the program makes that a rescue map marks
// unreadable ends that step with its own message and nothing written; a
// write that fails, on a write-protected image or a full volume, leaves the
// image, and with it any checksum file there was, byte for byte as it was.
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string INSTALLED = "New file C:\\KORVELT.DAT installed.\n";
const std::string OVERWRITE = "Overwrite existing file C:\\KORVELT.DAT?  y/n > \n";
const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n";
const std::string BOOT_QUESTION =
    "\nWrite boot record from file C:\\KORVELT.DAT\nback to drive C?  y/n > \n\n";

// A GNU ddrescue mapfile of an image of `sectors` sectors in which the
// sectors in `bad` could not be read.
std::string rescue_map(uint64_t sectors, const std::set<uint64_t>& bad) {
    auto hex = [](uint64_t n) {
        char text[24];
        snprintf(text, sizeof text, "0x%08llX", (unsigned long long)n);
        return std::string(text);
    };
    std::string map =
        "# Mapfile. Created by GNU ddrescue version 1.27\n"
        "# current_pos  current_status  current_pass\n" +
        hex(0) + "     +               1\n#      pos        size  status\n";
    uint64_t at = 0;
    auto block = [&](uint64_t end, char status) {
        if (end > at) map += hex(at * 512) + "  " + hex((end - at) * 512) + "  " + status + "\n";
        at = end;
    };
    for (uint64_t s : bad) {
        block(s, '+');
        block(s + 1, '-');
    }
    block(sectors, '+');
    return map;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
    }
    void TearDown() override { chmod(disk.image.c_str(), 0644); }

    // The machine with a rescue map of its own.
    Env mapped(const std::set<uint64_t>& bad) {
        const std::string map = dir.file("hd" + std::to_string(++maps) + ".map");
        write_bytes(map, to_bytes(rescue_map(read_bytes(disk.image).size() / 512, bad)));
        return with(disk.env(), {{"KORVELT_HD0_MAP", map}});
    }
    void expect_clean() {
        std::string report;
        EXPECT_TRUE(fsck_clean(disk.volume, &report)) << report;
    }

    TempDir dir;
    SystemDisk disk;
    int maps = 0;
};

struct ReadFault {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    Env env;
};

TEST_F(Faults, EveryUnreadableReadEndsItsStepAndWritesNothing) {
    auto data_of = [&](const std::string& name) { return first_data_sector(disk.volume, name); };
    const std::vector<uint8_t> boot = read_sector(disk.image, 63);
    const uint64_t root = 63 + (boot[14] | boot[15] << 8) + uint64_t(boot[16]) * (boot[22] | boot[23] << 8);
    const ReadFault reads[] = {
        {"boot record", {"-i"}, "!! Error reading boot record from disk C.\n\a", mapped({63})},
        // The partition table in the same sector is read when the machine
        // starts, so a rescue map cannot take the master boot record alone:
        // its second read is failed instead.
        {"master boot record",
         {"-i"},
         "!! Error reading master boot record from hard disk 0.\n\a",
         with(disk.env(), {{"KORVELT_FAULTS", "read:80:2@0:10:always"}})},
        {"root directory", {"-i"}, "!! Error: can't find DOS system files on disk C.\n\a", mapped({root})},
        {"first system file", {"-i"}, "!! Error: can't read \\IO.SYS.\n\a", mapped({data_of("IO.SYS")})},
        {"second system file",
         {"-i"},
         "!! Error: can't read \\MSDOS.SYS.\n\a",
         mapped({data_of("MSDOS.SYS")})},
        {"shell", {"-i"}, "!! Error: can't read C:\\COMMAND.COM.\n\a", mapped({data_of("COMMAND.COM")})},
        {"program file",
         {"-t"},
         "!! Error: can't read C:\\KORVELT.EXE.\n\a",
         mapped({data_of("KORVELT.EXE")})},
    };
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const std::vector<uint8_t> image = read_bytes(disk.image);
    const std::string unreadable_file = "!! Error reading C:\\KORVELT.DAT. Use \"-i\" to install.\n\a";
    std::vector<ReadFault> cases(std::begin(reads), std::end(reads));
    for (const char* op : {"-t", "-q", "-r"})
        cases.push_back({"checksum file", {op}, unreadable_file, mapped({data_of("KORVELT.DAT")})});
    for (const ReadFault& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.args[0]);
        RunResult r = run_program(c.args, c.env, "yy");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, alerted(c.message));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(disk.image) == image) << "the image changed";
    }
}

struct WriteFault {
    const char* what;
    std::vector<std::string> args;
    std::string keys;
    std::string err;
};

TEST_F(Faults, WritesToAWriteProtectedImageChangeNothing) {
    REQUIRE_TOOLS("mdel");
    const std::string why = disk.write_protected();
    const std::string failed_file = why + alerted("!! Error writing new file C:\\KORVELT.DAT.\n\a");
    const WriteFault writes[] = {
        {"new checksum file", {"-i"}, "", failed_file},
        {"replaced checksum file", {"-i"}, "y", OVERWRITE + failed_file},
        {"master boot record", {"-r"}, "y", MBR_QUESTION + why + "!! Error writing master boot record!\n\a"},
        {"boot record",
         {"-r"},
         "ny",
         MBR_QUESTION + "-> No write!\n" + BOOT_QUESTION + why + "!! Error writing boot record!\n\a"},
    };
    for (const WriteFault& c : writes) {
        SCOPED_TRACE(c.what);
        chmod(disk.image.c_str(), 0644);
        const bool replaced = c.args[0] != "-i" || !c.keys.empty();
        run_tool({"mdel", "-i", disk.volume.mtools_image(), "::/KORVELT.DAT"});
        if (replaced) {
            ASSERT_EQ(run_program({"-i"}, disk.env()).out, INSTALLED);
        }
        const std::vector<uint8_t> image = read_bytes(disk.image);
        ASSERT_EQ(chmod(disk.image.c_str(), 0444), 0);
        RunResult r =
            run_program(c.args, with(disk.env(), {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), c.keys);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(disk.image) == image) << "the image changed";
        expect_clean();
    }
}

TEST_F(Faults, EmergencyRestoreOntoAWriteProtectedImageChangesNothing) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const std::vector<uint8_t> image = read_bytes(disk.image);
    ASSERT_EQ(chmod(disk.image.c_str(), 0444), 0);
    for (const std::string keys : {"y", "ny"}) {
        SCOPED_TRACE("keys " + keys);
        RunResult r = run_program({"-e"}, disk.env(), keys);
        const std::string mbr = "\n\nPut master boot record back in place?  y/n > \n\n";
        const std::string boot = "\nPut boot record back in place?  y/n > \n\n";
        const std::string why = disk.write_protected();
        EXPECT_EQ(r.err, keys == "y"
                             ? mbr + why + "!! Error writing master boot record!\n\a"
                             : mbr + "-> No write!\n" + boot + why + "!! Error writing boot record!\n\a");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(disk.image) == image) << "the image changed";
    }
}

// A floppy with room for the new checksum file's data only while the old
// one still holds its clusters: the replacement cannot be written.
TEST(FullVolume, ReplacedChecksumFileStaysAsItWas) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk fd = make_floppy_disk(dir.file("fd.img"));
    ASSERT_EQ(run_program({"-i"}, fd.env()).status, 0);
    const std::string listing = run_tool_ok({"mdir", "-i", fd.volume.mtools_image(), "::/"});
    const size_t at = listing.find(" bytes free");
    ASSERT_NE(at, std::string::npos);
    std::string digits;
    for (size_t i = listing.rfind("  ", at); i < at; ++i)
        if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
    const uint64_t free_bytes = std::stoull(digits);
    ASSERT_GT(free_bytes, 1024u);
    put_file(fd.volume, "::/FILLER.BIN", std::string(free_bytes - 1024, 'f'));
    const std::vector<uint8_t> image = read_bytes(fd.image);

    RunResult r = run_program({"-i"}, with(fd.env(), {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), "y");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Overwrite existing file A:\\KORVELT.DAT?  y/n > \n" +
                         alerted("!! Error writing new file A:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_bytes(fd.image) == image) << "the image changed";
    std::string report;
    EXPECT_TRUE(fsck_clean(fd.volume, &report)) << report;
    EXPECT_EQ(run_program({"-t"}, fd.env()).out, "KORVELT test: everything looks fine!\n");
}

}   // namespace
