// SPDX-License-Identifier: MIT
// A host directory served as a drive confines every file the program names
// to it: ".." above its root, host paths, links that lead out of it and
// names that are not 8.3 names never reach a file outside, for reading or
// for writing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// Everything under `root`, links not followed: each path with what it is
// and holds.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[name] = "link to " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[name] = "directory";
        } else {
            const std::vector<uint8_t> bytes = read_bytes(e.path().string());
            out[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return out;
}

std::string unreadable(const std::string& name) {
    return alerted("!! Error reading " + name + ". Use \"-i\" to install.\n\a");
}
std::string uncreatable(const std::string& name) {
    return alerted("!! Error creating new file " + name + ".\n\a");
}

class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        record = read_dos_file(disk.volume, "::/KORVELT.DAT");
        // Outside the drive: a sound record of C:, which the program must
        // never take for one of the drive's files.
        fs::create_directories(outside);
        fs::create_directories(drive / "SUB");
        write_bytes((outside / "KORVELT.DAT").string(), record);
        write_bytes((outside / "COMMAND.COM").string(), read_dos_file(disk.volume, "::/COMMAND.COM"));
        fs::create_symlink("../outside/KORVELT.DAT", drive / "link.dat");
        fs::create_symlink("../outside", drive / "OUT");
        fs::create_symlink("../outside/NEW.DAT", drive / "DANGLE.DAT");
        fs::create_hard_link(outside / "KORVELT.DAT", drive / "HARD.DAT");
        // Host names that are no 8.3 names: the drive does not show them.
        write_bytes((drive / "longfilename.dat").string(), record);
        write_bytes((drive / "two.dots.dat").string(), record);
        env = with(disk.env(), {{"KORVELT_DRIVE_H", drive.string()}});
        whole = tree(dir.path());
    }

    // The files of the test directory: as before, apart from `made`, a new
    // file in the drive, which goes again.
    void expect_only(const std::string& made) {
        std::map<std::string, std::string> now = tree(dir.path());
        if (!made.empty()) {
            EXPECT_EQ(now.erase("drive/" + made), 1u) << "no " << made << " in the drive";
            fs::remove(drive / made);
        }
        now.erase("hd.img");
        std::map<std::string, std::string> before = whole;
        before.erase("hd.img");
        EXPECT_TRUE(now == before) << "files outside what was named changed";
    }

    TempDir dir;
    SystemDisk disk;
    fs::path outside = fs::path(dir.path()) / "outside";
    fs::path drive = fs::path(dir.path()) / "drive";
    std::vector<uint8_t> record;
    Env env;
    std::map<std::string, std::string> whole;
};

struct Named {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::string made;   // the host name of the file created in the drive
};

TEST_F(Confinement, FileArgumentsReachOnlyTheDrivesOwnFiles) {
    const std::string usage = run_program({"-x"}, {}).out;
    const Named cases[] = {
        {{"-i", "H:\\..\\X.DAT", "C"}, usage, "", 1, ""},
        {{"-t", "H:\\SUB\\..\\..\\OUTSIDE\\KORVELT.DAT", "C"}, usage, "", 1, ""},
        {{"-i", "H:\\A+B.DAT", "C"}, usage, "", 1, ""},
        {{"-t", "H:\\LINK.DAT", "C"}, "", unreadable("H:\\LINK.DAT"), 1, ""},
        {{"-i", "H:\\LINK.DAT", "C"}, "", uncreatable("H:\\LINK.DAT"), 1, ""},
        {{"-t", "H:\\OUT\\KORVELT.DAT", "C"}, "", unreadable("H:\\OUT\\KORVELT.DAT"), 1, ""},
        {{"-i", "H:\\OUT\\X.DAT", "C"}, "", uncreatable("H:\\OUT\\X.DAT"), 1, ""},
        {{"-i", "H:\\DANGLE.DAT", "C"}, "", uncreatable("H:\\DANGLE.DAT"), 1, ""},
        {{"-i", "H:" + outside.string() + "/X.DAT", "C"}, "", "", 1, ""},
        {{"-t", "H:\\LONGFILENAME.DAT", "C"}, "", unreadable("H:\\LONGFILE.DAT"), 1, ""},
        {{"-t", "H:\\TWO.DOTS.DAT", "C"}, usage, "", 1, ""},
        {{"-i", "H:\\A*B.DAT", "C"}, "", uncreatable("H:\\A???????.DAT"), 1, ""},
        {{"-i", "H:\\LONGFILENAME.DAT", "C"},
         "New file H:\\LONGFILE.DAT installed.\n",
         "",
         0,
         "LONGFILE.DAT"},
        {{"-i", "H:\\SUB\\..\\K.DAT", "C"}, "New file H:\\K.DAT installed.\n", "", 0, "K.DAT"},
    };
    for (const Named& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = run_program(c.args, env);
        EXPECT_EQ(r.out, c.out);
        if (!c.err.empty() || c.status == 0) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.status, c.status);
        expect_only(c.made);
    }
}

// A host path names no host file: it is a DOS path on the current drive.
TEST_F(Confinement, HostPathIsADosPath) {
    const std::string host = (outside / "NEW.DAT").string();
    RunResult r = run_program({"-i", host}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\n\a!! Error creating new file C:\\", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    expect_only("");
}

// A hard link is the drive's own file; replacing it leaves the file it
// shared its data with as it was.
TEST_F(Confinement, ReplacedHardLinkLeavesItsOtherNameAlone) {
    RunResult r =
        run_program({"-i", "H:\\HARD.DAT", "C"}, with(env, {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), "y");
    EXPECT_EQ(r.out, "New file H:\\HARD.DAT installed.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes((outside / "KORVELT.DAT").string()), record);
    EXPECT_NE(read_bytes((drive / "HARD.DAT").string()), record);
    EXPECT_EQ(fs::hard_link_count(outside / "KORVELT.DAT"), 1u);
}

// The shell and the program file are looked for on the drive alone.
TEST_F(Confinement, SnapshotFilesBehindLinksAreNotFound) {
    const struct {
        Env settings;
        std::string message;
    } cases[] = {
        {{{"COMSPEC", "H:\\OUT\\COMMAND.COM"}}, "!! Error: can't find H:\\OUT\\COMMAND.COM.\n\a"},
        {{{"KORVELT_SELF", "H:\\LINK.DAT"}}, "!! Error: can't find H:\\LINK.DAT.\n\a"},
        {{{"COMSPEC", "H:\\..\\COMMAND.COM"}}, "!! Error: can't find H:\\..\\COMMAND.COM.\n\a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = run_program({"-i", "H:\\K.DAT", "C"}, with(env, c.settings));
        EXPECT_EQ(r.err, alerted(c.message));
        EXPECT_EQ(r.status, 1);
        expect_only("");
    }
}

}   // namespace

namespace {

using namespace test;

// The machine's own files are no DOS files: a disk image, its mapfile and
// the kept evidence that a host-directory drive would show are denied to
// DOS, for reading and for writing, as DOS denies access.
TEST(OwnFiles, AHostDriveDeniesTheMachinesOwnFiles) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const std::string own = dir.file("own");
    std::filesystem::create_directories(own + "/keep");
    SystemDisk disk = make_hard_disk(own + "/hd0.img");
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    write_bytes(own + "/hd0.map",
                to_bytes("0 +\n0 " + std::to_string(read_bytes(disk.image).size()) + " +\n"));
    write_bytes(own + "/keep/OLD.BIN", to_bytes("evidence"));
    const Env env = with(
        disk.env(),
        {{"KORVELT_DRIVE_H", own}, {"KORVELT_HD0_MAP", own + "/hd0.map"}, {"KORVELT_KEEP", own + "/keep"}});
    const std::vector<uint8_t> image = read_bytes(disk.image);
    const std::string overwrite = "Overwrite existing file ";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-i", "H:\\HD0.IMG", "C"}, overwrite + "H:\\HD0.IMG?  y/n > \n" + uncreatable("H:\\HD0.IMG")},
        {{"-t", "H:\\HD0.IMG", "C"}, unreadable("H:\\HD0.IMG")},
        {{"-i", "H:\\HD0.MAP", "C"}, overwrite + "H:\\HD0.MAP?  y/n > \n" + uncreatable("H:\\HD0.MAP")},
        {{"-i", "H:\\KEEP\\OLD.BIN", "C"},
         overwrite + "H:\\KEEP\\OLD.BIN?  y/n > \n" + uncreatable("H:\\KEEP\\OLD.BIN")},
        {{"-i", "H:\\KEEP\\NEW.DAT", "C"}, uncreatable("H:\\KEEP\\NEW.DAT")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RunResult r = run_program(c.args, env, "y");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(disk.image) == image) << "the image was replaced";
    }
    EXPECT_EQ(read_bytes(own + "/keep/OLD.BIN"), to_bytes("evidence"));
    EXPECT_FALSE(std::filesystem::exists(own + "/keep/NEW.DAT"));
    // Beside them, the drive's other files are DOS's as before.
    EXPECT_EQ(run_program({"-i", "H:\\K.DAT", "C"}, env).out, "New file H:\\K.DAT installed.\n");
}

}   // namespace
