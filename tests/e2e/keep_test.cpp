// SPDX-License-Identifier: MIT
// KORVELT_KEEP: every sector a BIOS write replaces is kept first, with its
// sidecar; korvelt's output stays as it was; the documented dd line puts a
// kept sector back; a write whose old bytes cannot be kept is not made.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/json.h"
#include "support/hostile_nbd.h"
#include "support/nbd_servers.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n";

std::string read_text(const std::string& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// SHA-256 as sha256sum, a tool no one here wrote, gives it.
std::string sha256_of(const std::vector<uint8_t>& bytes) {
    TempDir scratch;
    write_bytes(scratch.file("bytes"), bytes);
    const ToolResult r = run_tool({"sha256sum", scratch.file("bytes")});
    return r.out.substr(0, 64);
}

std::string real(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? buffer : path;
}

inspect::json::Value sidecar(const std::string& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    std::string why;
    auto doc = inspect::json::parse(std::string(bytes.begin(), bytes.end()), &why);
    EXPECT_TRUE(doc) << path << ": " << why;
    return doc ? *doc : inspect::json::Value();
}

class Keep : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        installed = read_bytes(disk.image);
        flip_byte(disk.image, 0, 10);
        flip_byte(disk.image, 63, 0x100);
        infected = read_bytes(disk.image);
        keeping = with(disk.env(), {{"KORVELT_KEEP", keep.path()}});
    }
    TempDir dir, keep;
    SystemDisk disk;
    Env keeping;
    std::vector<uint8_t> installed, infected;
};

TEST_F(Keep, RepairKeepsTheInfectedSectorsAndDdPutsThemBack) {
    const RunResult plain = run_program({"-r"}, disk.env(), "yy");
    write_bytes(disk.image, infected);
    const RunResult kept = run_program({"-r"}, keeping, "yy");
    EXPECT_EQ(kept.out, plain.out);
    EXPECT_EQ(kept.err, plain.err);
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(read_bytes(disk.image), installed);
    EXPECT_EQ(names_in(keep.path()),
              (std::set<std::string>{"hd.img.0.bin", "hd.img.0.json", "hd.img.63.bin", "hd.img.63.json"}));

    const struct {
        uint64_t lba;
        int head;
    } places[] = {{0, 0}, {63, 1}};
    for (const auto& p : places) {
        SCOPED_TRACE("sector " + std::to_string(p.lba));
        const std::string stem = keep.file("hd.img." + std::to_string(p.lba));
        EXPECT_EQ(read_bytes(stem + ".bin"),
                  std::vector<uint8_t>(infected.begin() + long(p.lba * 512),
                                       infected.begin() + long(p.lba * 512 + 512)));
        const inspect::json::Value s = sidecar(stem + ".json");
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.members) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"format", "kept", "image", "setting", "disk_format",
                                                  "device", "inode", "bios_drive", "cylinder", "head",
                                                  "sector", "sector_number", "count", "kept_sha256",
                                                  "written_sha256", "time", "program", "operation"}));
        const auto number = [&](const char* k) { return s.find(k) ? s.find(k)->integer().value_or(-1) : -1; };
        const auto text = [&](const char* k) { return s.find(k) ? s.find(k)->text : std::string("?"); };
        EXPECT_EQ(number("format"), 2);
        EXPECT_EQ(text("kept"), "hd.img." + std::to_string(p.lba) + ".bin");
        EXPECT_EQ(text("image"), real(disk.image));
        EXPECT_EQ(text("setting"), "KORVELT_HD0");
        EXPECT_EQ(text("disk_format"), "raw");
        struct stat st {};
        ASSERT_EQ(stat(disk.image.c_str(), &st), 0);
        EXPECT_EQ(number("device"), int64_t(st.st_dev));
        EXPECT_EQ(number("inode"), int64_t(st.st_ino));
        const auto sector_of = [&](const std::vector<uint8_t>& image) {
            return std::vector<uint8_t>(image.begin() + long(p.lba * 512),
                                        image.begin() + long(p.lba * 512 + 512));
        };
        EXPECT_EQ(text("kept_sha256"), sha256_of(sector_of(infected)));
        EXPECT_EQ(text("written_sha256"), sha256_of(sector_of(installed)));
        EXPECT_EQ(number("bios_drive"), 0x80);
        EXPECT_EQ(number("cylinder"), 0);
        EXPECT_EQ(number("head"), p.head);
        EXPECT_EQ(number("sector"), 1);
        EXPECT_EQ(number("sector_number"), int64_t(p.lba));
        EXPECT_EQ(number("count"), 1);
        EXPECT_TRUE(std::regex_match(text("time"),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
            << text("time");
        EXPECT_EQ(text("program"), test::testing_com() ? "KORVELT.COM" : "korvelt");
        EXPECT_EQ(text("operation"), "-r");
        // The line the manual page gives to undo a repair.
        run_tool_ok({"dd", "if=" + stem + ".bin", "of=" + disk.image, "bs=512",
                     "seek=" + std::to_string(p.lba), "count=1", "conv=notrunc", "status=none"});
    }
    EXPECT_EQ(read_bytes(disk.image), infected);

    // What is kept is never replaced: a second repair keeps beside it.
    ASSERT_EQ(run_program({"-r"}, keeping, "yn").status, 0);
    EXPECT_EQ(names_in(keep.path()).count("hd.img.0.2.bin"), 1u);
    EXPECT_EQ(read_bytes(keep.file("hd.img.0.2.bin")), read_bytes(keep.file("hd.img.0.bin")));
    EXPECT_EQ(names_in(keep.path()).size(), 6u);
}

// show-kept tells what the disk holds at the kept place: the kept bytes
// again after an undo, still after a repair that wrote the bytes that were
// there, or the bytes the repair wrote.
TEST_F(Keep, ShowKeptTellsAnUndoFromAWriteOfTheSameBytes) {
    const struct {
        const char* what;
        const std::vector<uint8_t>& before;
        bool undo;
        std::string said;
    } cases[] = {
        {"a repair of the same bytes", installed, false,
         "holds these bytes: the write put the same bytes there"},
        {"a repair undone", infected, true, "holds these bytes again: the write was undone"},
        {"a repair", infected, false, "holds other bytes there now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : std::filesystem::directory_iterator(keep.path()))
            std::filesystem::remove(e.path());
        write_bytes(disk.image, c.before);
        ASSERT_EQ(run_program({"-r"}, keeping, "yn").status, 0);
        if (c.undo) write_bytes(disk.image, c.before);
        const RunResult r = run_inspect({"show-kept", keep.path()}, disk.env());
        EXPECT_NE(r.out.find("the disk KORVELT_HD0 " + c.said + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(Keep, EmergencyRepairKeepsToo) {
    const RunResult r = run_program({"-e"}, keeping, "yy");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(disk.image), installed);
    EXPECT_EQ(sidecar(keep.file("hd.img.63.json")).find("operation")->text, "-e");
    EXPECT_EQ(read_bytes(keep.file("hd.img.0.bin")),
              std::vector<uint8_t>(infected.begin(), infected.begin() + 512));
}

// Root writes into a directory whatever its bits say; the machine honours
// them as it honours a write-protected image.
TEST_F(Keep, WhatCannotBeKeptIsNotWritten) {
    ASSERT_EQ(chmod(keep.path().c_str(), 0555), 0);
    const RunResult r = run_program({"-r"}, keeping, "yy");
    chmod(keep.path().c_str(), 0755);
    EXPECT_EQ(r.err, MBR_QUESTION + "korvelt: KORVELT_KEEP: cannot keep sector 0 of '" + disk.image +
                         "' in '" + keep.path() + "': its permission bits grant no write\n" +
                         "!! Error writing master boot record!\n\a");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(disk.image), infected);
    EXPECT_TRUE(names_in(keep.path()).empty());

    // A write that fails after the keep leaves nothing kept: nothing was replaced.
    ASSERT_EQ(chmod(disk.image.c_str(), 0444), 0);
    const RunResult ro = run_program({"-r"}, keeping, "yy");
    chmod(disk.image.c_str(), 0644);
    EXPECT_EQ(ro.err, MBR_QUESTION + disk.write_protected() + "!! Error writing master boot record!\n\a");
    EXPECT_TRUE(names_in(keep.path()).empty());
}

TEST_F(Keep, SettingMustNameADirectory) {
    const RunResult r = run_program({"-r"}, with(disk.env(), {{"KORVELT_KEEP", dir.file("none")}}), "yy");
    EXPECT_EQ(r.err,
              "korvelt: KORVELT_KEEP: cannot open '" + dir.file("none") + "': No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(disk.image), infected);
}

}   // namespace

namespace {

using namespace test;

// A server that applies a write and then fails its flush, or hangs up
// before it replies, leaves the disk changed while the repair reports its
// write error: the kept sectors stay, the only copy of what was there. An
// export that offers no flush takes no write at all, and keeps nothing.
TEST_F(Keep, AWriteThatMayHaveReachedTheDiskKeepsItsEvidence) {
    LINUX_BUILD_ONLY("the test server is reached through the Linux program's NBD client");
    const Bytes infected_mbr(infected.begin(), infected.begin() + 512);
    const Bytes installed_mbr(installed.begin(), installed.begin() + 512);
    const struct {
        const char* what;
        HostileNbd::Fault fault;
        std::string why;   // the machine's reason, on the line before the write error
        bool applied;
    } cases[] = {
        {"the flush fails after the write", HostileNbd::Fault::fail_flush,
         "NBD flush failed: input/output error", true},
        {"the server hangs up before it replies", HostileNbd::Fault::hang_up_on_write,
         "NBD connection lost: the server closed the connection", true},
        {"the export offers no flush", HostileNbd::Fault::no_flush,
         "the export offers no flush, so no write could be known to have reached its disk", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string served = dir.file("served.img"), socket = dir.file("hostile.sock");
        write_bytes(served, infected);
        for (const auto& e : std::filesystem::directory_iterator(keep.path()))
            std::filesystem::remove(e.path());
        HostileNbd server(socket, served, c.fault);
        const RunResult r = run_program({"-r"}, with(keeping, {{"KORVELT_HD0", server.uri()}}), "yy");
        EXPECT_EQ(r.err, MBR_QUESTION + "korvelt: KORVELT_HD0: cannot write '" + server.uri() +
                             "': " + c.why + "\n!! Error writing master boot record!\n\a");
        EXPECT_EQ(r.status, 1);
        const Bytes now = read_sector(served, 0);
        EXPECT_EQ(now, c.applied ? installed_mbr : infected_mbr);
        if (c.applied) {
            EXPECT_EQ(names_in(keep.path()),
                      (std::set<std::string>{"hostile.sock.0.bin", "hostile.sock.0.json"}));
            EXPECT_EQ(read_bytes(keep.file("hostile.sock.0.bin")), infected_mbr);
        } else {
            EXPECT_TRUE(names_in(keep.path()).empty());
        }
    }
}

// Kept evidence is no easier to read than the image it came from, and an
// image name too long to be kept under is cut, not refused.
TEST_F(Keep, KeptFilesTakeTheImagesBitsAndALongNameIsCut) {
    const std::string long_name = dir.file(std::string(249, 'd') + ".img");
    write_bytes(long_name, infected);
    ASSERT_EQ(chmod(long_name.c_str(), 0640), 0);
    const mode_t old_mask = umask(022);
    const RunResult r = run_program({"-r"}, with(keeping, {{"KORVELT_HD0", long_name}}), "yn");
    umask(old_mask);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string stem = keep.file(std::string(200, 'd') + ".0");
    for (const std::string& kept : {stem + ".bin", stem + ".json"}) {
        SCOPED_TRACE(kept);
        struct stat st {};
        ASSERT_EQ(stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(read_bytes(stem + ".bin"), Bytes(infected.begin(), infected.begin() + 512));
}

// The undo line that show-kept prints, run as printed, writes the kept
// bytes back through the path korvelt wrote them: the disk is again the
// one before the repair, sector for sector, and its container stays valid.
struct UndoCase {
    const char* name;
    std::vector<std::string> convert;   // qemu-img convert options; empty: a raw file or an NBD export
    const char* format;                 // for qemu-img compare and check
    bool nbd = false;
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.name; }

class Undo : public Keep, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(Undo, ThePrintedLineRestoresTheDiskExactly) {
    REQUIRE_NBD_TOOLS();
    LINUX_BUILD_ONLY("show-kept and its undo line are the same for both builds' evidence");
    const UndoCase& c = GetParam();
    const std::string image = dir.file(std::string("disk.") + c.name);
    if (c.convert.empty()) {
        write_bytes(image, infected);
    } else {
        std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
        argv.insert(argv.end(), c.convert.begin(), c.convert.end());
        argv.insert(argv.end(), {disk.image, image});
        run_tool_ok(argv);
    }
    std::unique_ptr<Nbdkit> nbdkit;
    std::string setting = image;
    if (c.nbd) {
        nbdkit = std::make_unique<Nbdkit>(dir.file("nbdkit.sock"), std::vector<std::string>{"file", image});
        setting = nbdkit->uri();
    }
    const Env env = with(keeping, {{"KORVELT_HD0", setting}});
    ASSERT_EQ(run_program({"-r"}, env, "yy").status, 0);
    const std::string kept = run_inspect({"show-kept", "--json", keep.path()}, env).out;
    std::string why;
    auto doc = inspect::json::parse(kept, &why);
    ASSERT_TRUE(doc) << why;
    ASSERT_EQ(doc->find("kept")->items.size(), 2u);
    for (const auto& pair : doc->find("kept")->items) {
        EXPECT_EQ(pair.find("disk")->text, "KORVELT_HD0");
        EXPECT_EQ(pair.find("image_now")->text, "other bytes");
        const ToolResult undo = run_tool({"sh", "-c", pair.find("undo")->text});
        EXPECT_EQ(undo.status, 0) << pair.find("undo")->text << "\n" << undo.err;
    }
    const ToolResult same =
        run_tool({"qemu-img", "compare", "-q", "-f", c.format, "-F", "raw", image, disk.image});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    if (std::string(c.format) != "raw") {
        const ToolResult check = run_tool({"qemu-img", "check", "-q", "-f", c.format, image});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    doc = inspect::json::parse(run_inspect({"show-kept", "--json", keep.path()}, env).out, &why);
    ASSERT_TRUE(doc) << why;
    for (const auto& pair : doc->find("kept")->items) EXPECT_EQ(pair.find("image_now")->text, "kept bytes");
}

INSTANTIATE_TEST_SUITE_P(
    Disks, Undo,
    ::testing::Values(UndoCase{"raw", {}, "raw"}, UndoCase{"qcow2", {"-O", "qcow2"}, "qcow2"},
                      UndoCase{"vmdk", {"-O", "vmdk"}, "vmdk"},
                      UndoCase{"vmdk_flat", {"-O", "vmdk", "-o", "subformat=monolithicFlat"}, "vmdk"},
                      UndoCase{"nbd", {}, "raw", true}),
    [](const ::testing::TestParamInfo<UndoCase>& info) { return std::string(info.param.name); });

// A sidecar is hostile input too: its data file is read only as a file of
// the keep directory, within the sidecar's own count, and its image names
// no file that show-kept reads or writes.
TEST_F(Keep, ASidecarDecidesNoHostPath) {
    ASSERT_EQ(run_program({"-r"}, keeping, "yn").status, 0);
    const std::string good = read_text(keep.file("hd.img.0.json"));
    auto forged = [&](const std::string& name, const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_bytes(keep.file(name), to_bytes(text));
    };
    std::filesystem::create_symlink("/etc/passwd", keep.file("link.bin"));
    forged("a-zero.json", "\"kept\": \"hd.img.0.bin\"", "\"kept\": \"/dev/zero\"");
    forged("b-shadow.json", "\"kept\": \"hd.img.0.bin\"", "\"kept\": \"../../etc/shadow\"");
    forged("c-link.json", "\"kept\": \"hd.img.0.bin\"", "\"kept\": \"link.bin\"");
    forged("d-count.json", "\"count\": 1", "\"count\": 4000000000");
    forged("e-elsewhere.json", "\"inode\": ", "\"inode\": 1");
    const RunResult r = run_inspect({"show-kept", keep.path()}, keeping);
    EXPECT_EQ(r.status, 1);
    for (const char* problem :
         {"damaged: its data file /dev/zero is no file of the keep directory",
          "damaged: its data file ../../etc/shadow is no file of the keep directory",
          "damaged: its data file link.bin is not a regular file",
          "damaged: the sidecar's count 4000000000 is no BIOS write's",
          "no disk of the settings is this image: name it (KORVELT_HD0=IMAGE) to read it and undo the write"})
        EXPECT_NE(r.out.find(problem), std::string::npos) << problem << "\n" << r.out;
    // The sidecar korvelt wrote is read through the disk the settings name.
    EXPECT_NE(r.out.find("undo: dd if='" + keep.file("hd.img.0.bin") + "' of='" + real(disk.image) + "'"),
              std::string::npos)
        << r.out;
}

}   // namespace
