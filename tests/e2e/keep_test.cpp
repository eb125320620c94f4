// KORVELT_KEEP: every sector a BIOS write replaces is kept first, with its
// sidecar; korvelt's output stays as it was; the documented dd line puts a
// kept sector back; a write whose old bytes cannot be kept is not made.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/json.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n";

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
        EXPECT_EQ(keys, (std::vector<std::string>{"format", "kept", "image", "setting", "disk_format", "device",
                                                  "inode", "bios_drive", "cylinder", "head", "sector",
                                                  "sector_number", "count", "kept_sha256", "written_sha256",
                                                  "time", "program", "operation"}));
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
            return std::vector<uint8_t>(image.begin() + long(p.lba * 512), image.begin() + long(p.lba * 512 + 512));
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
    EXPECT_EQ(r.err, MBR_QUESTION + "!! Error writing master boot record!\n\a");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(disk.image), infected);
    EXPECT_TRUE(names_in(keep.path()).empty());

    // A write that fails after the keep leaves nothing kept: nothing was replaced.
    ASSERT_EQ(chmod(disk.image.c_str(), 0444), 0);
    const RunResult ro = run_program({"-r"}, keeping, "yy");
    chmod(disk.image.c_str(), 0644);
    EXPECT_EQ(ro.err, MBR_QUESTION + "!! Error writing master boot record!\n\a");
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
