// SPDX-License-Identifier: MIT
// Every image format a user has, against the raw image it was made from:
// the test PC and a floppy converted with qemu-img (or served by nbdkit),
// each operation run on both gives the same standard output, error stream
// and exit status, and after each run the converted image, converted back
// to raw by qemu-img, equals the raw image sector for sector.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nbd_servers.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

// How a format's image is made from the raw one. `image` is the path the
// disk setting names, or empty when the setting is a URI.
struct Format {
    const char* name;
    std::vector<std::string> convert;   // qemu-img convert options; empty: not by qemu-img
    const char* qemu_format;            // for convert -f and check; nullptr: a raw file
    bool writes = true;                 // qemu writes single sectors of it
    bool check = true;                  // qemu-img check knows the format
};

const Format FORMATS[] = {
    {"qcow2", {"-O", "qcow2"}, "qcow2"},
    {"qcow2_compressed", {"-c", "-O", "qcow2"}, "qcow2"},
    {"vmdk_sparse", {"-O", "vmdk"}, "vmdk"},
    // A descriptor and its extent: qemu gets a copy of the descriptor that
    // names the extent by the descriptor the program opened.
    {"vmdk_flat", {"-O", "vmdk", "-o", "subformat=monolithicFlat"}, "vmdk"},
    // qemu writes no part of a grain of a streamOptimized VMDK: read only.
    {"vmdk_stream", {"-O", "vmdk", "-o", "subformat=streamOptimized"}, "vmdk", false},
    {"vdi", {"-O", "vdi"}, "vdi"},
    // Without force_size qemu-img rounds the disk up to its VHD geometry:
    // another disk, whose results rightly differ.
    {"vhd_dynamic", {"-O", "vpc", "-o", "subformat=dynamic,force_size=on"}, "vpc", true, false},
    {"vhdx", {"-O", "vhdx"}, "vhdx"},
    {"qcow2_over_raw", {}, "qcow2"},
    {"nbdkit_uri", {}, nullptr, true, false},
};

// The partition's start and end as DOS's FDISK writes them, in the 16 heads
// and 63 sectors of the test PC: sfdisk's own CHS values would make the
// raw disk's geometry differ from the one a VMDK records.
void partitioned_as_dos_does(const std::string& image) {
    Bytes mbr = read_sector(image, 0);
    const uint8_t entry[] = {0x80, 1, 1, 0, 6, 15, 63 | ((19 >> 2) & 0xC0), 19};
    std::copy(entry, entry + sizeof entry, mbr.begin() + 446);
    write_sector(image, 0, mbr);
}

struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string keys;
    std::function<void(const SystemDisk&)> change;   // made on the raw image first
    bool writes;
    int hd_status, floppy_status;   // on the raw image
};

void infect(const SystemDisk& d) {
    if (!d.floppy) flip_byte(d.image, 0, 10);
    flip_byte(d.image, d.volume.offset, 0x100);
}

const std::vector<Step>& steps() {
    static const std::vector<Step> all = {
        {"install", {"-i"}, "", nullptr, true, 0, 0},
        {"test", {"-t"}, "", nullptr, false, 0, 0},
        {"quick test", {"-q"}, "", nullptr, false, 0, 0},
        {"test after changes",
         {"-t"},
         "",
         [](const SystemDisk& d) {
             infect(d);
             put_file(d.volume, "::/COMMAND.COM", "another shell" + std::string(1200, 'x'));
         },
         false,
         1,
         1},
        {"repair", {"-r"}, "yy", nullptr, true, 0, 0},
        {"test after repair: the shell is still another", {"-t"}, "", nullptr, false, 1, 1},
        // A floppy machine has no hard disk 0 to scan.
        {"emergency repair", {"-e"}, "yy", infect, true, 0, 1},
        {"test after emergency repair", {"-t"}, "", nullptr, false, 1, 1},
    };
    return all;
}

struct Case {
    const Format* format;
    bool floppy;
};

class Formats : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        REQUIRE_NBD_TOOLS();
        const Case& c = GetParam();
        raw = c.floppy ? make_floppy_disk(dir.file("raw.img")) : make_hard_disk(dir.file("raw.img"));
        served = dir.file(std::string("disk.") + c.format->name);
        if (!c.floppy) partitioned_as_dos_does(raw.image);
        make();
        if (!c.format->qemu_format) {
            nbdkit =
                std::make_unique<Nbdkit>(dir.file("nbdkit.sock"), std::vector<std::string>{"file", served});
            setting = nbdkit->uri();
        } else {
            setting = served;
        }
    }

    // The converted image made again from the raw one as it stands.
    void make() {
        const Format& f = *GetParam().format;
        if (!f.qemu_format) {
            write_bytes(served, read_bytes(raw.image));   // in place: nbdkit serves this file
        } else if (!f.convert.empty()) {
            ::unlink(served.c_str());
            std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
            argv.insert(argv.end(), f.convert.begin(), f.convert.end());
            argv.push_back(raw.image);
            argv.push_back(served);
            run_tool_ok(argv);
        } else {
            write_bytes(dir.file("base.img"), read_bytes(raw.image));
            ::unlink(served.c_str());
            run_tool_ok(
                {"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", dir.file("base.img"), served});
        }
    }

    // The converted image's disk, as qemu-img reads it.
    Bytes as_raw() {
        const Format& f = *GetParam().format;
        if (!f.qemu_format) return read_bytes(served);
        ::unlink(dir.file("back.img").c_str());
        run_tool_ok({"qemu-img", "convert", "-f", f.qemu_format, "-O", "raw", served, dir.file("back.img")});
        return read_bytes(dir.file("back.img"));
    }

    timespec modified() const {
        struct stat st {};
        ::stat(served.c_str(), &st);
        return st.st_mtim;
    }
    static bool same_time(const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    Env converted_env() const {
        Env env = raw.env();
        env[raw.floppy ? "KORVELT_FD0" : "KORVELT_HD0"] = setting;
        return env;
    }

    TempDir dir;
    SystemDisk raw;
    std::string served, setting;
    std::unique_ptr<Nbdkit> nbdkit;
};

TEST_P(Formats, EveryOperationAsOnTheRawImage) {
    const Format& f = *GetParam().format;
    bool stale = false;   // the raw image has moved on from the converted one
    for (const Step& step : steps()) {
        SCOPED_TRACE(step.what);
        if (step.change) {
            step.change(raw);
            stale = true;
        }
        // A format qemu does not write follows the raw image by conversion.
        if (stale && (!f.writes || step.change)) {
            make();
            stale = false;
        }
        RunResult expected = run_program(step.args, raw.env(), step.keys);
        EXPECT_EQ(expected.status, raw.floppy ? step.floppy_status : step.hd_status) << expected.err;
        if (step.writes && !f.writes) {
            stale = true;
            continue;
        }
        const timespec before = modified();
        RunResult got = run_program(step.args, converted_env(), step.keys);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.status, expected.status);
        ASSERT_TRUE(as_raw() == read_bytes(raw.image)) << "the disks differ after " << step.what;
        // Opened for reading only, unless the operation writes.
        EXPECT_TRUE(step.writes || same_time(modified(), before)) << "the image was written";
    }
    if (f.check) {
        ToolResult check = run_tool({"qemu-img", "check", "-f", f.qemu_format, served});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Format& f : FORMATS)
        for (bool floppy : {false, true}) all.push_back({&f, floppy});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, Formats, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.format->name) +
                                    (info.param.floppy ? "_floppy" : "_hd");
                         });

// What a qemu-img image made from the test PC is, for the tests below.
class FormatCases : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        REQUIRE_NBD_TOOLS();
        raw = make_hard_disk(dir.file("raw.img"));
        partitioned_as_dos_does(raw.image);
    }
    std::string convert(const std::string& name, const std::vector<std::string>& options) {
        std::string image = dir.file(name);
        std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(raw.image);
        argv.push_back(image);
        run_tool_ok(argv);
        return image;
    }
    Env on(const std::string& setting) const { return with(raw.env(), {{"KORVELT_HD0", setting}}); }

    TempDir dir;
    SystemDisk raw;
};

// One line naming the setting, status 1, and nothing written, for every
// image that cannot be had.
TEST_F(FormatCases, EachRefusalIsOneLineAndNothingIsWritten) {
    const std::string qcow2 = convert("disk.qcow2", {"-O", "qcow2"});
    Bytes qcow2_bytes = read_bytes(qcow2);
    auto variant = [&](const std::string& name, const std::function<void(Bytes&)>& edit) {
        Bytes b = qcow2_bytes;
        edit(b);
        write_bytes(dir.file(name), b);
        return dir.file(name);
    };
    const std::string feature = variant("feature.qcow2", [](Bytes& b) { b[72] |= 0x80; });
    const std::string cut = variant("cut.qcow2", [](Bytes& b) { b.resize(72); });
    const std::string version = variant("version.qcow2", [](Bytes& b) { b[7] = 9; });
    write_bytes(dir.file("base.img"), read_bytes(raw.image));
    const std::string top = dir.file("top.qcow2");
    run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", dir.file("base.img"), top});
    ::unlink(dir.file("base.img").c_str());
    const std::string child = convert("child.vhd", {"-O", "vpc"});
    Bytes vhd = read_bytes(child);
    vhd[0x3F] = 4;   // the disk type of the footer's copy at the start
    write_bytes(child, vhd);
    const std::string socket = dir.file("none.sock");

    struct Case {
        const char* what;
        std::string setting;
        Env more;
        std::string line;
    } cases[] = {
        {"qemu-nbd missing",
         qcow2,
         {{"PATH", dir.path()}},
         "cannot open '" + qcow2 +
             "': a qcow2 image is read through qemu-nbd, which is not installed (Debian's package qemu-utils "
             "brings it)"},
        {"qemu-nbd refusing the image",
         feature,
         {},
         "cannot open '" + feature +
             "': qemu-nbd cannot open a qcow2 image: Unsupported qcow2 feature(s): Unknown incompatible "
             "feature: "
             "8000000000000000"},
        {"a header qemu cannot parse",
         cut,
         {},
         "cannot open '" + cut + "': qemu-nbd cannot open a qcow2 image: qcow2 header too short"},
        {"a header that claims no format known",
         version,
         {},
         "cannot open '" + version + "': a qcow image of unknown version 9"},
        {"the backing file missing",
         top,
         {},
         "cannot open '" + top + "': its backing file '" + dir.file("base.img") +
             "' cannot be opened: No such file or directory"},
        {"a differencing VHD",
         child,
         {},
         "cannot open '" + child +
             "': a differencing VHD, whose parent disk qemu-nbd does not read; merge it into its parent "
             "first"},
        {"no NBD server on the socket",
         "nbd+unix:///?socket=" + socket,
         {},
         "cannot open 'nbd+unix:///?socket=" + socket + "': cannot connect to '" + socket +
             "': No such file or directory"},
        {"a URI of TLS",
         "nbds://localhost/disk",
         {},
         "'nbds://localhost/disk': TLS (nbds://) is not supported; use nbd:// or nbd+unix://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes before = c.setting.rfind("nbd", 0) == 0 ? Bytes{} : read_bytes(c.setting);
        RunResult r = run_program({"-i"}, with(on(c.setting), c.more), "y");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvelt: KORVELT_HD0: " + c.line + "\n");
        EXPECT_EQ(r.status, 1);
        if (!before.empty()) {
            EXPECT_TRUE(read_bytes(c.setting) == before);
        }
    }
}

// qemu's own locks: an image another process holds for writing is in use,
// as a raw image that another run holds is.
TEST_F(FormatCases, ImageHeldForWritingElsewhereIsInUse) {
    const std::string image = convert("disk.qcow2", {"-O", "qcow2"});
    const Env env = with(on(image), {{"KORVELT_LOCK_WAIT", "100"}});
    const std::string line = "korvelt: KORVELT_HD0: cannot open '" + image + "': in use by another process\n";
    // Held once /proc/locks shows QEMU's write lock (byte 101) on the image's
    // inode; asking with a writer of our own could take the lock itself.
    auto held = [&image] {
        struct stat st {};
        if (stat(image.c_str(), &st) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        while (std::getline(locks, line)) {
            size_t at = line.find(inode);
            unsigned long first = 0, last = 0;
            if (at != std::string::npos &&
                sscanf(line.c_str() + at + inode.size(), "%lu %lu", &first, &last) == 2 && first <= 101 &&
                101 <= last)
                return true;
        }
        return false;
    };
    auto wait_until_held = [&held] {
        for (int i = 0; i < 500 && !held(); ++i) usleep(10000);
    };
    {
        ReadyServer other({"qemu-nbd", "-t", "-k", dir.file("other.sock"), "--pid-file",
                           dir.file("other.pid"), "-f", "qcow2", image},
                          dir.file("other.pid"));
        wait_until_held();
        RunResult r = run_program({"-t"}, env);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.status, 1);
    }
    ServerProcess other({"qemu-io", "-f", "qcow2", "-c", "sleep 60000", image});
    wait_until_held();
    RunResult r = run_program({"-t"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.status, 1);
}

// A mapfile's positions are those of the virtual disk, whatever the format.
TEST_F(FormatCases, MapfileAppliesToTheVirtualDisk) {
    ASSERT_EQ(run_program({"-i"}, raw.env()).status, 0);
    const std::string image = convert("disk.qcow2", {"-O", "qcow2"});
    // The boot record's sector unread, and the track where the checksum
    // file's data begins.
    const uint64_t track = first_data_sector(raw.volume, "KORVELT.DAT") / 63 * 63;
    ASSERT_GT(track, 63u);
    auto area = [](uint64_t first, uint64_t sectors, const char* status) {
        return std::to_string(first * 512) + " " + std::to_string(sectors * 512) + " " + status + "\n";
    };
    write_bytes(dir.file("disk.map"),
                to_bytes("0 +\n" + area(0, 63, "+") + area(63, 1, "-") + area(64, track - 64, "+") +
                         area(track, 63, "-") + area(track + 63, 20 * 16 * 63 - track - 63, "+")));
    for (const char* option : {"-t", "-e"}) {
        SCOPED_TRACE(option);
        const Env map = {{"KORVELT_HD0_MAP", dir.file("disk.map")}};
        RunResult expected = run_program({option}, with(raw.env(), map), "nn");
        RunResult got = run_program({option}, with(on(image), map), "nn");
        RunResult unmapped = run_program({option}, raw.env(), "nn");
        EXPECT_NE(expected.out + expected.err, unmapped.out + unmapped.err) << "the map changed nothing";
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.status, expected.status);
    }
}

// qemu cannot write over a compressed grain of a streamOptimized VMDK:
// such an image is a write-protected disk, the machine says why before the
// repair's write error, and the image is left as it was.
TEST_F(FormatCases, StreamOptimizedVmdkRefusesWritesAndKeepsItsData) {
    ASSERT_EQ(run_program({"-i"}, raw.env()).status, 0);
    flip_byte(raw.image, 0, 10);
    const std::string image = convert("disk.vmdk", {"-O", "vmdk", "-o", "subformat=streamOptimized"});
    const Bytes before = read_bytes(image);
    RunResult r = run_program({"-r"}, on(image), "yy");
    EXPECT_EQ(
        r.err,
        "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n"
        "korvelt: KORVELT_HD0: cannot write '" +
            image +
            "': qemu takes no writes to a streamOptimized VMDK image\n!! Error writing master boot "
            "record!\n\a");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_bytes(image) == before);
}

// The formats read without a server: a run that only reads starts no
// process, and a run that writes starts qemu-nbd for its writes, after the
// reads that came first; what it wrote reads back through the next run.
TEST_F(FormatCases, ReadingStartsNoServerAndAWriteStartsOne) {
    if (run_tool({"sh", "-c", "command -v strace"}).status != 0) GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* name;
        std::vector<std::string> options;
    } formats[] = {
        {"disk.qcow2", {"-O", "qcow2"}},
        {"disk.vdi", {"-O", "vdi"}},
        {"disk.vhdx", {"-O", "vhdx"}},
        {"disk.vmdk", {"-O", "vmdk"}},
    };
    const struct {
        std::vector<std::string> args;
        std::string keys;
        int servers;
        std::string out;
    } runs[] = {
        {{"-i"}, "", 1, "New file C:\\KORVELT.DAT installed.\n"},
        {{"-t"}, "", 0, "KORVELT test: everything looks fine!\n"},
        {{"-q"}, "", 0, "KORVELT quick test: everything looks fine!\n"},
        {{"-e"}, "nn", 0, ""},
    };
    const std::string log = dir.file("strace.log");
    for (const auto& f : formats) {
        const std::string image = convert(f.name, f.options);
        for (const auto& r : runs) {
            SCOPED_TRACE(std::string(f.name) + " " + r.args[0]);
            std::vector<std::string> traced = {"-f", "-qq", "-e", "trace=execve", "-o", log};
            const std::vector<std::string> program = program_command(on(image));
            traced.insert(traced.end(), program.begin(), program.end());
            traced.insert(traced.end(), r.args.begin(), r.args.end());
            // LeakSanitizer, in a sanitized build, cannot run under ptrace.
            const RunResult got = run_binary("/usr/bin/strace", traced,
                                             with(on(image), {{"ASAN_OPTIONS", "detect_leaks=0"}}), r.keys);
            EXPECT_EQ(got.status, 0) << got.err;
            if (!r.out.empty()) {
                EXPECT_EQ(got.out, r.out);
            }
            std::ifstream in(log);
            int servers = 0;
            for (std::string line; std::getline(in, line);)
                servers +=
                    line.find("execve(") != std::string::npos && line.find("qemu-nbd\"") != std::string::npos;
            EXPECT_EQ(servers, r.servers);
        }
    }
}

// A dynamic VHD as Virtual PC makes it, the disk rounded up to its footer's
// geometry, is the disk of that geometry.
TEST_F(FormatCases, DynamicVhdIsTheDiskOfItsFootersGeometry) {
    const std::string image = convert("disk.vhd", {"-O", "vpc"});
    EXPECT_EQ(virtual_size(image, "vpc"), 297u * 4 * 17 * 512);
    RunResult scan = run_program({"-e"}, on(image), "nn");
    EXPECT_EQ(scan.out.rfind("\nScanning hard disk 0 (296 cylinders x 4 heads x 17 sectors)", 0), 0u)
        << scan.out;
    RunResult install = run_program({"-i"}, on(image));
    EXPECT_EQ(install.out, "New file C:\\KORVELT.DAT installed.\n");
    EXPECT_EQ(run_program({"-t"}, on(image)).out, "KORVELT test: everything looks fine!\n");
}

// A RAM drive's volume image in another format is that volume, never its
// bytes read as raw: the checksum file kept on it reads back with mtools.
TEST_F(FormatCases, RamDriveOfAQcow2VolumeKeepsTheChecksumFile) {
    Volume volume = floppy_volume(dir.file("ram.img"), "1440");
    const std::string image = dir.file("ram.qcow2");
    run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", volume.image, image});
    const Env env = with(raw.env(), {{"KORVELT_RAMDRIVE_R", image}});
    RunResult install = run_program({"-i", "R:\\C.DAT", "C"}, env);
    EXPECT_EQ(install.out, "New file R:\\C.DAT installed.\n");
    EXPECT_EQ(run_program({"-t", "R:\\C.DAT", "C"}, env).out, "KORVELT test: everything looks fine!\n");
    run_tool_ok({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", image, dir.file("back.img")});
    EXPECT_EQ(read_dos_file(Volume{dir.file("back.img"), 0}, "::/C.DAT").size(), 1536u);
    EXPECT_TRUE(fsck_clean(Volume{dir.file("back.img"), 0}));
}

}   // namespace
