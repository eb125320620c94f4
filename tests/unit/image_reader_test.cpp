// SPDX-License-Identifier: MIT
// Images read without qemu-nbd: each format a map covers reads as qemu-img
// reads it, holes known as zeros, under qemu's own locks; what a map does
// not cover goes to qemu-nbd, from the open or from the first read of it;
// a write goes to qemu-nbd, and never over a change made meanwhile.
#include "pc/disk/image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "pc/disk/open_disk.h"
#include "platform/pc_constants.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t DISK = 64 * MiB;
constexpr size_t TRACK = 63 * 512;

class Reader : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NBD_TOOLS(); }

    // An image of DISK bytes with data at its start, in its fourth MiB and
    // in its last sector, a MiB written as zeros, and nothing in
    // [24 MiB, 56 MiB).
    std::string make(const std::string& name, const std::string& format,
                     const std::vector<std::string>& options) {
        const std::string path = dir.file(name);
        std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", format};
        for (const std::string& o : options) argv.insert(argv.end(), {"-o", o});
        argv.insert(argv.end(), {path, std::to_string(DISK)});
        test::run_tool_ok(argv);
        test::run_tool_ok({"qemu-io", "-f", format, "-c", "write -P 0x11 0 70k", "-c", "write -P 0x22 3M 4k",
                           "-c", "write -z 5M 1M", "-c",
                           "write -P 0x33 " + std::to_string(DISK - 512) + " 512", path});
        return path;
    }
    Bytes as_raw(const std::string& path, const std::string& format) {
        const std::string raw = dir.file("back.raw");
        ::unlink(raw.c_str());
        test::run_tool_ok({"qemu-img", "convert", "-f", format, "-O", "raw", path, raw});
        return test::read_bytes(raw);
    }
    std::unique_ptr<pc::Disk> open(const std::string& path, std::string& error) {
        pc::DiskOptions options;
        options.setting = "KORVELT_HD0";
        options.lock_wait = std::chrono::milliseconds(200);
        return pc::open_disk(path, options, error);
    }
    // The whole disk, a track at a time, as the scan reads it.
    static Bytes read_all(pc::Disk& disk) {
        Bytes out(disk.size());
        for (uint64_t at = 0; at < out.size(); at += TRACK) {
            const size_t n = size_t(std::min<uint64_t>(TRACK, out.size() - at));
            EXPECT_EQ(disk.read(at, out.data() + at, n), BIOS_OK) << "at " << at;
        }
        return out;
    }

    TempDir dir;
};

TEST_F(Reader, EveryFormatAMapCoversReadsAsQemuImgReadsIt) {
    const struct {
        const char* name;
        const char* format;
        std::vector<std::string> options;
        bool holes;   // the stretch never written is known as zeros
    } cases[] = {
        {"qcow2", "qcow2", {}, true},
        {"qcow2 v2", "qcow2", {"compat=0.10"}, true},
        {"qcow2 of 512-byte clusters", "qcow2", {"cluster_size=512"}, true},
        {"qcow2 of 2 MiB clusters", "qcow2", {"cluster_size=2M"}, true},
        {"qcow2 preallocated", "qcow2", {"preallocation=metadata"}, false},
        {"vdi", "vdi", {}, true},
        {"vdi static", "vdi", {"static=on"}, false},
        {"vhdx", "vhdx", {}, true},
        {"vhdx of 1 MiB blocks", "vhdx", {"block_size=1M"}, true},
        // Its blocks are allocated, but in the state that reads as zeros.
        {"vhdx fixed", "vhdx", {"subformat=fixed"}, true},
        {"vhdx fixed of blocks written", "vhdx", {"subformat=fixed", "block_state_zero=off"}, false},
        {"vmdk", "vmdk", {}, true},
        {"vmdk of zeroed grains", "vmdk", {"zeroed_grain=on"}, true},
        {"vmdk descriptor of a flat extent", "vmdk", {"subformat=monolithicFlat"}, false},
        {"vmdk descriptor of sparse extents", "vmdk", {"subformat=twoGbMaxExtentSparse"}, true},
        {"vmdk descriptor of flat extents", "vmdk", {"subformat=twoGbMaxExtentFlat"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make("disk", c.format, c.options);
        const Bytes expected = as_raw(path, c.format);
        std::string error;
        auto disk = open(path, error);
        ASSERT_TRUE(disk) << error;
        auto* reader = dynamic_cast<pc::ImageReader*>(disk.get());
        ASSERT_TRUE(reader) << "served by qemu-nbd";
        EXPECT_EQ(disk->format_name(), c.format);
        ASSERT_EQ(disk->size(), expected.size());
        EXPECT_TRUE(read_all(*disk) == expected);
        // Never a zero said where there is data.
        uint64_t known = 0;
        for (uint64_t at = 0; at < DISK; at += TRACK) {
            const uint64_t n = std::min<uint64_t>(TRACK, DISK - at);
            const uint64_t zeros = disk->known_zeros(at, n);
            ASSERT_LE(zeros, n);
            for (uint64_t i = 0; i < zeros; ++i) ASSERT_EQ(expected[at + i], 0) << "at " << at + i;
            if (at >= 24 * MiB && at + n <= 56 * MiB) known += zeros;
        }
        EXPECT_EQ(known > 0, c.holes);
        EXPECT_FALSE(reader->handed_over());
    }
}

// What the maps leave to qemu-nbd reads as qemu-img reads it too: from the
// open where the header says so, from the first read of a compressed
// cluster otherwise.
TEST_F(Reader, WhatNoMapCoversIsReadByQemuNbd) {
    const std::string data = make("data.raw", "raw", {});
    auto converted = [&](const std::string& name, const std::string& format,
                         const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw", "-O", format};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {data, dir.file(name)});
        test::run_tool_ok(argv);
        return dir.file(name);
    };
    auto with = [&](const std::string& path, const std::vector<std::string>& command) {
        test::run_tool_ok(command);
        return path;
    };
    auto blank_line_before_extent = [&] {
        const std::string path = converted("flat.vmdk", "vmdk", {"-o", "subformat=monolithicFlat"});
        const Bytes bytes = test::read_bytes(path);
        std::string text(bytes.begin(), bytes.end());
        text.insert(text.find("\nRW ") + 1, "   \n");
        test::write_bytes(path, test::to_bytes(text));
        return path;
    };
    const std::string snapshot = converted("snapshot.qcow2", "qcow2", {});
    const std::string bitmap = converted("bitmap.qcow2", "qcow2", {});
    const struct {
        const char* name;
        std::string path;
        const char* format;
        bool reader_at_open;
    } cases[] = {
        {"compressed clusters", converted("compressed.qcow2", "qcow2", {"-c"}), "qcow2", true},
        {"an internal snapshot", with(snapshot, {"qemu-img", "snapshot", "-c", "s1", snapshot}), "qcow2",
         false},
        {"a dirty bitmap", with(bitmap, {"qemu-img", "bitmap", "--add", bitmap, "b1"}), "qcow2", false},
        {"extended L2 entries", converted("l2.qcow2", "qcow2", {"-o", "extended_l2=on"}), "qcow2", false},
        {"a stream-optimized vmdk", converted("stream.vmdk", "vmdk", {"-o", "subformat=streamOptimized"}),
         "vmdk", false},
        // qemu reads a line of blanks before an extent line as that line
        // too: the disk is the extent twice over.
        {"a vmdk descriptor qemu reads otherwise", blank_line_before_extent(), "vmdk", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = as_raw(c.path, c.format);
        std::string error;
        auto disk = open(c.path, error);
        ASSERT_TRUE(disk) << error;
        auto* reader = dynamic_cast<pc::ImageReader*>(disk.get());
        EXPECT_EQ(reader != nullptr, c.reader_at_open);
        ASSERT_EQ(disk->size(), expected.size());
        EXPECT_TRUE(read_all(*disk) == expected);
        if (reader) {
            EXPECT_TRUE(reader->handed_over());
        }
    }
}

// A descriptor of several extents of 2 GiB: reads that cross from one to
// the next, and the disk's end.
TEST_F(Reader, AVmdkOfSeveralExtentsReadsAcrossTheirSeams) {
    constexpr uint64_t SEAM = 2048 * MiB, SIZE = 4200 * MiB;
    for (const char* subformat : {"twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
        SCOPED_TRACE(subformat);
        const std::string path = dir.file(std::string(subformat) + ".vmdk");
        test::run_tool_ok({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                           std::string("subformat=") + subformat, path, std::to_string(SIZE)});
        test::run_tool_ok({"qemu-io", "-f", "vmdk", "-c",
                           "write -P 0x44 " + std::to_string(SEAM - 4096) + " 8k", "-c",
                           "write -P 0x55 " + std::to_string(2 * SEAM) + " 4k", "-c",
                           "write -P 0x66 " + std::to_string(SIZE - 512) + " 512", path});
        // What qemu-io wrote, and zeros elsewhere.
        auto expected = [&](uint64_t at) -> uint8_t {
            if (at >= SEAM - 4096 && at < SEAM + 4096) return 0x44;
            if (at >= 2 * SEAM && at < 2 * SEAM + 4096) return 0x55;
            return at >= SIZE - 512 ? 0x66 : 0;
        };
        std::string error;
        auto disk = open(path, error);
        ASSERT_TRUE(disk) << error;
        auto* reader = dynamic_cast<pc::ImageReader*>(disk.get());
        ASSERT_TRUE(reader);
        ASSERT_EQ(disk->size(), SIZE);
        for (uint64_t at : {SEAM - TRACK, SEAM - 512, 2 * SEAM - 4096, SIZE - TRACK}) {
            Bytes got(TRACK);
            ASSERT_EQ(disk->read(at, got.data(), got.size()), BIOS_OK) << at;
            for (uint64_t i = 0; i < TRACK; ++i) ASSERT_EQ(got[i], expected(at + i)) << at + i;
        }
        EXPECT_FALSE(reader->handed_over());
    }
}

// The first write goes to qemu-nbd, started for writing once the reader's
// locks are gone; what was read must be unchanged once it holds the image.
TEST_F(Reader, AWriteGoesToQemuNbdAndNeverOverAChange) {
    const Bytes sector = test::pattern(512, 29);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed meanwhile" : "unchanged");
        const std::string path = make("disk.qcow2", "qcow2", {});
        std::string error;
        auto disk = open(path, error);
        ASSERT_TRUE(disk) << error;
        auto* reader = dynamic_cast<pc::ImageReader*>(disk.get());
        ASSERT_TRUE(reader);
        Bytes first(512);
        ASSERT_EQ(disk->read(0, first.data(), first.size()), BIOS_OK);
        if (changed) {
            // What another writer leaves behind: qemu's locks are only
            // advice to a plain write, the time stamp tells.
            timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        const Bytes before = test::read_bytes(path);
        const uint8_t status = disk->write(512, sector.data(), sector.size());
        EXPECT_TRUE(reader->handed_over());
        if (changed) {
            EXPECT_EQ(status, BIOS_NOT_READY);
            EXPECT_EQ(reader->last_error().value_or(""), "'" + path + "' changed while it was open");
            disk.reset();
            EXPECT_TRUE(test::read_bytes(path) == before);
            continue;
        }
        ASSERT_EQ(status, BIOS_OK) << reader->last_error().value_or("");
        Bytes back(512);
        ASSERT_EQ(disk->read(512, back.data(), back.size()), BIOS_OK);
        EXPECT_EQ(back, sector);
        disk.reset();
        const Bytes raw = as_raw(path, "qcow2");
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), raw.begin() + 512));
        EXPECT_EQ(test::run_tool({"qemu-img", "check", "-q", "-f", "qcow2", path}).status, 0);
    }
}

// The reader holds the image as qemu-nbd holds it for reading: QEMU may
// read alongside but not write, and a writer elsewhere keeps it out.
TEST_F(Reader, TakesTheLocksQemuNbdTakes) {
    const std::string path = make("disk.qcow2", "qcow2", {});
    {
        std::string error;
        auto disk = open(path, error);
        ASSERT_TRUE(disk) << error;
        ASSERT_TRUE(dynamic_cast<pc::ImageReader*>(disk.get()));
        const test::ToolResult write =
            test::run_tool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x55 0 512", path});
        EXPECT_NE(write.status, 0);
        EXPECT_NE(write.err.find("Failed to get \"write\" lock"), std::string::npos) << write.err;
        EXPECT_EQ(test::run_tool({"qemu-io", "-r", "-f", "qcow2", "-c", "read 0 512", path}).status, 0);
    }
    test::ReadyServer writer(
        {"qemu-nbd", "-t", "-k", dir.file("w.sock"), "--pid-file", dir.file("w.pid"), "-f", "qcow2", path},
        dir.file("w.pid"));
    std::string error;
    EXPECT_FALSE(open(path, error));
    EXPECT_EQ(error, "cannot open '" + path + "': in use by another process");
}

}   // namespace
