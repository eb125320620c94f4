// SPDX-License-Identifier: MIT
// Images served by a qemu-nbd of our own: read-only until the first write,
// qemu's locks honoured both ways, every refusal one line, and nothing left
// behind in the temporary directory.
#include "pc/disk/qemu_nbd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pc_constants.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using test::TempDir;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

int entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        ::closedir(d);
    }
    return n;
}

pc::ImageFormat named(const std::string& name) {
    pc::ImageFormat f;
    f.name = name;
    f.what = "a " + name + " image";
    f.read_only = name == "bochs";
    return f;
}

// The server's socket would go into a TMPDIR of the test's own, so that
// anything left there shows.
class Launcher : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NBD_TOOLS();
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        old_tmpdir_ = old ? old : "";
        ::setenv("TMPDIR", sockets_.path().c_str(), 1);
        options_.lock_wait = milliseconds(200);
    }
    void TearDown() override {
        if (had_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(entries(sockets_.path()), 0) << "something was left in TMPDIR";
    }
    std::string image(const std::string& format, const std::string& name = "disk") {
        std::string path = files_.file(name + "." + format);
        test::run_tool_ok({"qemu-img", "create", "-q", "-f", format, path, "4M"});
        return path;
    }
    std::unique_ptr<pc::QemuNbdImage> open(const std::string& path, const std::string& format,
                                           std::string& error) {
        pc::UniqueFd fd = pc::open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY);
        std::string why = fd ? "" : std::strerror(errno);
        std::optional<pc::ImageChain> chain;
        if (fd) chain = pc::open_image_chain(std::move(fd), path, named(format), {}, options_.lock_wait, why);
        if (chain) return pc::QemuNbdImage::open(std::move(*chain), named(format), options_, error);
        error = "cannot open '" + path + "': " + why;
        return nullptr;
    }
    // A qemu-nbd of another process, serving `path` on a socket of its own.
    std::unique_ptr<test::ReadyServer> other_server(const std::string& path, bool read_only) {
        std::vector<std::string> argv = {
            "qemu-nbd", "-t",   "-k", files_.file("other.sock"), "--pid-file", files_.file("other.pid"),
            "-f",       "qcow2"};
        if (read_only) argv.push_back("--read-only");
        argv.push_back(path);
        return std::make_unique<test::ReadyServer>(argv, files_.file("other.pid"));
    }

    TempDir files_;
    TempDir sockets_;
    pc::QemuNbdOptions options_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(Launcher, ServesReadOnlyUntilTheFirstWriteThenKeepsTheData) {
    std::string path = image("qcow2");
    test::run_tool_ok({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 65536 65536", path});
    std::string error;
    auto disk = open(path, "qcow2", error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(disk->size(), 4u << 20);
    pid_t reader = disk->server_pid();
    // The image by the descriptor it was opened as, the format named, no
    // backing file looked for.
    EXPECT_NE(cmdline(reader).find("--read-only -- json:{\"driver\":\"qcow2\",\"file\":{\"driver\":\"file\","
                                   "\"filename\":\"/dev/fd/4\"},\"backing\":null}"),
              std::string::npos)
        << cmdline(reader);
    // The socket and its directory are gone while the server runs.
    EXPECT_EQ(entries(sockets_.path()), 0);

    Bytes track(63 * 512);
    ASSERT_EQ(disk->read(65536, track.data(), track.size()), BIOS_OK);
    EXPECT_EQ(track[0], 0xab);
    EXPECT_FALSE(disk->writable());

    Bytes data = test::pattern(1536, 2);
    ASSERT_EQ(disk->write(512, data.data(), data.size()), BIOS_OK) << disk->last_error().value_or("");
    EXPECT_TRUE(disk->writable());
    pid_t writer = disk->server_pid();
    EXPECT_NE(writer, reader);
    EXPECT_TRUE(test::process_gone(reader));
    EXPECT_EQ(cmdline(writer).find("--read-only"), std::string::npos);
    Bytes back(data.size());
    ASSERT_EQ(disk->read(512, back.data(), back.size()), BIOS_OK);
    EXPECT_EQ(back, data);

    const auto start = std::chrono::steady_clock::now();
    disk.reset();
    // qemu-nbd ends by itself once its one client has gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(test::process_gone(writer));
    test::run_tool_ok({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", path, files_.file("dump.raw")});
    Bytes raw = test::read_bytes(files_.file("dump.raw"));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + 512));
    EXPECT_EQ(raw[65536 + 1024], 0xab);
    EXPECT_EQ(test::run_tool({"qemu-img", "check", "-q", "-f", "qcow2", path}).status, 0);
}

// Every write is flushed before it returns, as qemu-nbd's own trace of the
// requests it decodes shows.
TEST_F(Launcher, WritesAreFlushedBeforeTheyReturn) {
    std::string path = image("qcow2");
    std::string wrapper = files_.file("traced-qemu-nbd");
    test::write_bytes(wrapper, test::to_bytes("#!/bin/sh\nexec qemu-nbd --trace "
                                              "enable=nbd_co_receive_request_decode_type,file=" +
                                              files_.file("trace") + " \"$@\"\n"));
    ::chmod(wrapper.c_str(), 0755);
    options_.program = wrapper;
    std::string error;
    auto disk = open(path, "qcow2", error);
    ASSERT_TRUE(disk) << error;
    Bytes data = test::pattern(1024, 8);
    ASSERT_EQ(disk->write(0, data.data(), 512), BIOS_OK);
    ASSERT_EQ(disk->write(4096, data.data(), data.size()), BIOS_OK);
    disk.reset();
    // "Decoding type: handle = 1, type = 1 (write)", one line a request.
    std::vector<std::string> kinds;
    std::ifstream trace(files_.file("trace"));
    for (std::string line; std::getline(trace, line);)
        if (size_t open = line.rfind('('); open != std::string::npos) kinds.push_back(line.substr(open));
    // The trace is the writable server's, which began it anew.
    EXPECT_EQ(kinds, (std::vector<std::string>{"(write)", "(flush)", "(write)", "(flush)", "(disconnect)"}));
}

// Another reader shares the image, but qemu's lock keeps our writer out:
// the write fails as a write on a busy disk does, and reading goes on.
TEST_F(Launcher, LockHeldElsewhereRefusesTheWriteAndReadingGoesOn) {
    std::string path = image("qcow2");
    auto other = other_server(path, true);
    std::string error;
    auto disk = open(path, "qcow2", error);
    ASSERT_TRUE(disk) << error;
    Bytes sector(512, 0x5A);
    EXPECT_EQ(disk->write(0, sector.data(), sector.size()), BIOS_NOT_READY);
    EXPECT_EQ(disk->last_error().value_or(""), "in use by another process");
    EXPECT_FALSE(disk->writable());
    EXPECT_EQ(disk->read(0, sector.data(), sector.size()), BIOS_OK) << disk->last_error().value_or("");
    EXPECT_EQ(sector, Bytes(512, 0));
    // Refused once, not started again at every retry of the DOS driver.
    pid_t server = disk->server_pid();
    EXPECT_EQ(disk->write(0, sector.data(), sector.size()), BIOS_NOT_READY);
    EXPECT_EQ(disk->server_pid(), server);
}

// A writer elsewhere keeps even our reader out, and is waited for as long
// as the lock wait allows.
TEST_F(Launcher, WriterElsewhereIsWaitedForThenReported) {
    std::string path = image("qcow2");
    auto other = other_server(path, false);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(open(path, "qcow2", error));
    EXPECT_GE(std::chrono::steady_clock::now() - start, options_.lock_wait);
    EXPECT_EQ(error, "cannot open '" + path + "': in use by another process");

    options_.lock_wait = milliseconds(10000);
    std::thread release([&other] {
        std::this_thread::sleep_for(milliseconds(300));
        other.reset();
    });
    auto disk = open(path, "qcow2", error);
    release.join();
    EXPECT_TRUE(disk) << error;
}

TEST_F(Launcher, RefusalsAreOneLine) {
    std::string base = image("raw", "base");
    std::string top = files_.file("top.qcow2");
    test::run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", base, top});
    ::unlink(base.c_str());
    std::string cut = image("qcow2", "cut");
    Bytes header = test::read_bytes(cut);
    header.resize(72);
    test::write_bytes(cut, header);
    std::string plain = image("raw");
    std::string garbage = files_.file("garbage");
    test::write_bytes(garbage, {0, 1, 2, 3});
    ::chmod(garbage.c_str(), 0755);

    struct Case {
        std::string what, path, format, program, line;
    } cases[] = {
        {"missing backing file", top, "qcow2", "qemu-nbd",
         "cannot open '" + top + "': its backing file '" + base +
             "' cannot be opened: No such file or directory"},
        {"header cut short", cut, "qcow2", "qemu-nbd",
         "cannot open '" + cut + "': qemu-nbd cannot open a qcow2 image: qcow2 header too short"},
        {"a header of another format", plain, "vmdk", "qemu-nbd",
         "cannot open '" + plain + "': it is too large for a VMDK descriptor"},
        {"no such image", files_.file("absent.img"), "qcow2", "qemu-nbd",
         "cannot open '" + files_.file("absent.img") + "': No such file or directory"},
        {"program missing", plain, "qcow2", files_.file("qemu-nbd"),
         "cannot open '" + plain +
             "': a qcow2 image is read through qemu-nbd, which is not installed (Debian's package qemu-utils "
             "brings "
             "it)"},
        {"program not in PATH", plain, "qcow2", "qemu-nbd-of-nowhere",
         "cannot open '" + plain +
             "': a qcow2 image is read through qemu-nbd, which is not installed (Debian's package qemu-utils "
             "brings "
             "it)"},
        {"program that does not run", plain, "qcow2", garbage,
         "cannot open '" + plain + "': " + garbage + " does not run"},
        {"program that serves nothing", plain, "qcow2", "/bin/true",
         "cannot open '" + plain +
             "': qemu-nbd did not serve it: NBD handshake: the server closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options_.program = c.program;
        std::string error;
        EXPECT_FALSE(open(c.path, c.format, error));
        EXPECT_EQ(error, c.line);
    }
}

TEST_F(Launcher, WriteProtectedImagesAnswer03h) {
    std::string path = image("qcow2");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    std::string error;
    auto disk = open(path, "qcow2", error);
    ASSERT_TRUE(disk) << error;
    Bytes sector(512, 1);
    EXPECT_EQ(disk->write(0, sector.data(), sector.size()), BIOS_WRITE_PROTECTED);
    EXPECT_EQ(disk->read(0, sector.data(), sector.size()), BIOS_OK);
    EXPECT_FALSE(disk->writable());

    // qemu writes no Bochs images at all.
    std::string bochs = files_.file("bochs.img");
    Bytes b(512 + 4, 0xff);
    std::fill(b.begin(), b.begin() + 512, 0);
    std::memcpy(b.data(), "Bochs Virtual HD Image", 22);
    std::memcpy(b.data() + 32, "Redolog", 7);
    std::memcpy(b.data() + 48, "Growing", 7);
    b[66] = 2;      // version 2.0
    b[69] = 2;      // header 512
    b[72] = 1;      // one catalog entry
    b[77] = 2;      // bitmap 512
    b[81] = 0x10;   // extent 4096
    b[89] = 0x10;   // disk 4096
    test::write_bytes(bochs, b);
    disk = open(bochs, "bochs", error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(disk->write(0, sector.data(), sector.size()), BIOS_WRITE_PROTECTED);
}

// Plain file writes pass qemu's locks by: only the time stamp tells.
TEST_F(Launcher, ImageChangedBehindOurBackIsNotWrittenBlind) {
    std::string path = image("raw");
    std::string error;
    auto disk = open(path, "raw", error);
    ASSERT_TRUE(disk) << error;
    timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Bytes sector(512, 7);
    EXPECT_EQ(disk->write(0, sector.data(), sector.size()), BIOS_NOT_READY);
    EXPECT_EQ(disk->last_error().value_or(""), "'" + path + "' changed while it was open");
    EXPECT_EQ(disk->read(0, sector.data(), sector.size()), BIOS_NOT_READY);
    EXPECT_EQ(test::read_bytes(path), Bytes(4u << 20, 0));
}

}   // namespace
