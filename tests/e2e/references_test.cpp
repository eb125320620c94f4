// SPDX-License-Identifier: MIT
// An image is hostile input: what it names (backing files, data files,
// extents) is opened by the program itself, only inside the image's own
// directory tree or a directory KORVELT_REFERENCE_DIRS admits, never a
// protocol, a json: name, a device or a link; a raw disk whose first
// sector now holds a format's header is refused with the setting that
// reads it as the raw disk it is. Each refusal is one line, and no host
// file outside what was named is read or written: checked by the files'
// bytes, and by strace of the program and its qemu-nbd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nbd_servers.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A TCP port on the loopback that takes connections nobody serves: a
// request that reached it shows as a connection waiting.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    bool reached() const {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The paths a traced run opened or tried to open, and the files it got,
// the program's and its children's.
std::vector<std::string> opened_in(const std::string& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t call = line.find("open");
        const size_t quote = line.find('"', call);
        if (call == std::string::npos || quote == std::string::npos) continue;
        const size_t end = line.find('"', quote + 1);
        if (end == std::string::npos) continue;
        std::string path = line.substr(quote + 1, end - quote - 1);
        // strace -y shows a directory descriptor's path: openat(3</dir>, "name", ...).
        const size_t lt = line.find('<', call);
        if (lt < quote && path[0] != '/')
            path = line.substr(lt + 1, line.find('>', lt) - lt - 1) + "/" + path;
        out.push_back(path);
        // And what the descriptor it returned is: "= 7</dir/file>".
        const size_t result = line.rfind(" = ");
        const size_t opened = result == std::string::npos ? result : line.find('<', result);
        if (opened != std::string::npos)
            out.push_back(line.substr(opened + 1, line.find('>', opened) - opened - 1));
    }
    return out;
}

bool have_strace() { return run_tool({"sh", "-c", "command -v strace"}).status == 0; }

class References : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        REQUIRE_NBD_TOOLS();
        LINUX_BUILD_ONLY("the same disks, opened the same way; traced as the Linux program");
        fs::create_directories(img);
        fs::create_directories(outside);
        raw = make_hard_disk(file("raw.img"));
        ASSERT_EQ(run_program({"-i"}, raw.env()).status, 0);
        installed = read_bytes(raw.image);
        write_bytes(victim, read_bytes("/etc/passwd"));
        write_bytes(outside + "/flat.raw", installed);
        ::chmod(victim.c_str(), 0600);
    }

    std::string file(const std::string& name) const { return img + "/" + name; }
    Env on(const std::string& image, const Env& more = {}) const {
        return with(with(raw.env(), {{"KORVELT_HD0", image}}), more);
    }
    // A qcow2 overlay in the image directory whose header names `backing`,
    // made without qemu-img looking at it.
    std::string overlay(const std::string& name, const std::string& backing,
                        const std::string& format = "raw") {
        run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", backing, "-F", format, file(name),
                     std::to_string(installed.size())});
        return file(name);
    }
    // The raw disk with `bytes` written over its start, as a boot virus can.
    std::string overwritten(const std::string& name, const Bytes& bytes) {
        Bytes disk = installed;
        std::copy(bytes.begin(), bytes.end(), disk.begin());
        write_bytes(file(name), disk);
        return file(name);
    }

    // Every file under the test directory but the image directory's, with
    // its bytes: what no run may touch.
    std::map<std::string, Bytes> outside_files() const {
        std::map<std::string, Bytes> out;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            if (e.is_regular_file()) out[e.path().string()] = read_bytes(e.path().string());
        return out;
    }

    // The run, under strace when it is installed: the paths it opened that
    // lie outside what was named come back in `strays`.
    RunResult run_traced(const std::vector<std::string>& args, const Env& env, const std::string& keys,
                         std::vector<std::string>& strays) {
        if (!have_strace()) return run_program(args, env, keys);
        const std::string log = dir.file("strace.log");
        std::vector<std::string> traced = {
            "-f", "-qq", "-y", "-e", "trace=open,openat,openat2,creat", "-o", log, program_command(env)[0]};
        traced.insert(traced.end(), args.begin(), args.end());
        // LeakSanitizer, in a sanitized build, cannot run under ptrace.
        RunResult r =
            run_binary("/usr/bin/strace", traced, with(env, {{"ASAN_OPTIONS", "detect_leaks=0"}}), keys);
        for (const std::string& p : opened_in(log))
            if (p.rfind(outside, 0) == 0 || p.rfind("/etc/shadow", 0) == 0 ||
                p.rfind("/etc/passwd", 0) == 0 || p == "/dev/zero")
                strays.push_back(p);
        return r;
    }

    TempDir dir;
    const std::string img = dir.file("img"), outside = dir.file("outside");
    const std::string victim = outside + "/victim.txt";
    SystemDisk raw;
    Bytes installed;
};

const std::string REFDIRS = "is outside the image's directory (KORVELT_REFERENCE_DIRS admits others)";

std::string descriptor(const std::string& extent, uint64_t sectors) {
    return "# Disk "
           "DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
           "RW " +
           std::to_string(sectors) + " FLAT \"" + extent + "\" 0\n";
}

TEST_F(References, EveryAttackIsOneLineAndReachesNothing) {
    Listener web, nbd;
    const uint64_t sectors = installed.size() / 512;
    // A qcow2 header with its backing file's name, small enough to leave
    // the partition table at 446 as it was.
    run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=0.10", "-u", "-b", victim, "-F",
                 "raw", dir.file("header.qcow2"), "1M"});
    Bytes header = read_bytes(dir.file("header.qcow2"));
    header.resize(446);
    ::mkfifo(file("fifo").c_str(), 0644);
    fs::create_symlink("../outside/victim.txt", file("link.img"));
    run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "data_file=" + outside + "/data.raw",
                 file("data.qcow2"), std::to_string(installed.size())});
    write_bytes(file("flat.vmdk"), to_bytes(descriptor("../outside/flat.raw", sectors)));
    const std::string json = "json:{\"driver\":\"file\",\"filename\":\"" + victim + "\"}";
    overlay("mid.qcow2", "../outside/victim.txt");

    struct Case {
        const char* what;
        std::string image;
        Env more;
        std::string why;
    } cases[] = {
        {"a VMDK descriptor in the master boot record",
         overwritten("desc.img", to_bytes(descriptor(victim, sectors) + std::string(1, '\0'))),
         {},
         "its first sector reads as a VMDK descriptor, but the file is no vmdk image; to test and repair it "
         "as "
         "the raw disk it is, set KORVELT_HD0_FORMAT=raw"},
        {"a qcow2 header in the master boot record",
         overwritten("header.img", header),
         {},
         "its first sector reads as a qcow2 header over a partition table, but the file is no qcow2 image; "
         "to "
         "test and repair it as the raw disk it is, set KORVELT_HD0_FORMAT=raw"},
        {"backing /etc/shadow",
         overlay("shadow.qcow2", "/etc/shadow"),
         {},
         "its backing file '/etc/shadow' " + REFDIRS},
        {"backing outside",
         overlay("out.qcow2", "../outside/victim.txt"),
         {},
         "its backing file '../outside/victim.txt' " + REFDIRS},
        {"backing up through ..",
         overlay("up.qcow2", "../../../../../../../etc/passwd"),
         {},
         "its backing file '../../../../../../../etc/passwd' " + REFDIRS},
        {"backing json:",
         overlay("json.qcow2", json),
         {},
         "its backing file '" + json + "' is a json: name, which is never followed"},
        {"backing http:",
         overlay("http.qcow2", "http://127.0.0.1:" + std::to_string(web.port()) + "/x"),
         {},
         "its backing file 'http://127.0.0.1:" + std::to_string(web.port()) +
             "/x' names the protocol 'http:', which is never followed"},
        {"backing nbd:",
         overlay("nbd.qcow2", "nbd:127.0.0.1:" + std::to_string(nbd.port())),
         {},
         "its backing file 'nbd:127.0.0.1:" + std::to_string(nbd.port()) +
             "' names the protocol 'nbd:', which is never followed"},
        {"backing a device, the root admitted",
         overlay("zero.qcow2", "/dev/zero"),
         {{"KORVELT_REFERENCE_DIRS", "/"}},
         "its backing file '/dev/zero' is not a regular file"},
        {"backing a FIFO",
         overlay("fifo.qcow2", "fifo"),
         {},
         "its backing file 'fifo' is not a regular file"},
        {"backing a link out",
         overlay("link.qcow2", "link.img"),
         {},
         "its backing file 'link.img' is a symbolic link, which is never followed"},
        {"a base whose own base is outside",
         overlay("chain.qcow2", "mid.qcow2", "qcow2"),
         {},
         "the backing file '" + file("mid.qcow2") + "': its backing file '../outside/victim.txt' " + REFDIRS},
        {"a data file outside",
         file("data.qcow2"),
         {},
         "its data file '" + outside + "/data.raw' " + REFDIRS},
        {"a VMDK extent outside", file("flat.vmdk"), {}, "its extent '../outside/flat.raw' " + REFDIRS},
    };
    const auto before = outside_files();
    bool traced = have_strace();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = read_bytes(c.image);
        std::vector<std::string> strays;
        const RunResult r = run_traced({"-r"}, on(c.image, c.more), "yy", strays);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvelt: KORVELT_HD0: cannot open '" + c.image + "': " + c.why + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(c.image) == image) << "the refused image was written";
        EXPECT_TRUE(strays.empty()) << "opened " << strays.front();
    }
    EXPECT_TRUE(outside_files() == before) << "a file outside the images changed";
    EXPECT_FALSE(web.reached()) << "a request went to the http: backing";
    EXPECT_FALSE(nbd.reached()) << "a request went to the nbd: backing";
    if (!traced) GTEST_SKIP() << "strace is not installed: the opens were not traced";
}

// The infected disk named raw is tested and repaired as the raw disk it
// is; the host file its forged descriptor names stays as it was.
TEST_F(References, ARawDiskWithAForgedDescriptorIsRepairedAsRaw) {
    const uint64_t sectors = installed.size() / 512;
    const std::string image =
        overwritten("desc.img", to_bytes(descriptor(victim, sectors) + std::string(1, '\0')));
    const Bytes passwd = read_bytes(victim);
    std::vector<std::string> strays;
    const RunResult r = run_traced({"-r"}, on(image, {{"KORVELT_HD0_FORMAT", "raw"}}), "yy", strays);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-> Master boot record written to disk."), std::string::npos) << r.err;
    EXPECT_TRUE(read_bytes(image) == installed);
    EXPECT_TRUE(read_bytes(victim) == passwd);
    EXPECT_TRUE(strays.empty()) << "opened " << strays.front();
    // A format named is the format the file must be.
    const RunResult wrong = run_program({"-t"}, on(image, {{"KORVELT_HD0_FORMAT", "qcow2"}}));
    EXPECT_EQ(wrong.err, "korvelt: KORVELT_HD0: cannot open '" + image +
                             "': it is a raw image, not a qcow2 image (KORVELT_HD0_FORMAT)\n");
    EXPECT_EQ(wrong.status, 1);
}

// What the rule admits: a base in the image's tree, by a relative name
// or an absolute one (also as the setting spells the image's directory),
// a data file beside it, the extents of a descriptor, and a base elsewhere
// once KORVELT_REFERENCE_DIRS names its directory.
TEST_F(References, ReferencesTheRuleAdmitsAreServed) {
    fs::create_directories(img + "/bases");
    write_bytes(img + "/bases/base.img", installed);
    write_bytes(outside + "/base.img", installed);
    write_bytes(file("flat.raw"), installed);
    write_bytes(file("flat.vmdk"), to_bytes(descriptor("flat.raw", installed.size() / 512)));
    run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                 "data_file=" + img + "/data.raw,data_file_raw=on", file("data.qcow2"),
                 std::to_string(installed.size())});
    write_bytes(file("data.raw"), installed);
    // The image's directory as the user's own link spells it, in the setting and the name.
    const std::string spelt = dir.file("spelt");
    fs::create_symlink(img, spelt);
    overlay("spelt.qcow2", spelt + "/bases/base.img");
    const std::string fine = "KORVELT test: everything looks fine!\n";
    const struct {
        const char* what;
        std::string image;
        Env more;
    } cases[] = {
        {"a relative base", overlay("relative.qcow2", "bases/base.img"), {}},
        {"an absolute base", overlay("absolute.qcow2", img + "/bases/base.img"), {}},
        {"a data file", file("data.qcow2"), {}},
        {"a descriptor's extent", file("flat.vmdk"), {}},
        {"a base named through the setting's own link", spelt + "/spelt.qcow2", {}},
        {"a base elsewhere, admitted",
         overlay("elsewhere.qcow2", outside + "/base.img"),
         {{"KORVELT_REFERENCE_DIRS", img + "/bases:" + outside}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_program({"-t"}, on(c.image, c.more));
        EXPECT_EQ(r.out, fine) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

// One file in two roles is a setting error naming both, whichever
// setting comes first: a base that is also a disk of its own would be
// written under its overlay.
TEST_F(References, AnOverlayAndItsBaseInTwoSettingsAreRefused) {
    write_bytes(file("base.img"), installed);
    const std::string top = overlay("top.qcow2", "base.img");
    const Bytes base = read_bytes(file("base.img")), overlay_bytes = read_bytes(top);
    const struct {
        Env env;
        std::string line;
    } cases[] = {
        {{{"KORVELT_HD0", top}, {"KORVELT_HD1", file("base.img")}},
         "korvelt: KORVELT_HD0: cannot open '" + top + "': its backing file '" + file("base.img") +
             "' is the image of KORVELT_HD1 too\n"},
        {{{"KORVELT_HD0", file("base.img")}, {"KORVELT_HD1", top}},
         "korvelt: KORVELT_HD1: cannot open '" + top + "': its backing file '" + file("base.img") +
             "' is the image of KORVELT_HD0 too\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_program({"-i", "D:\\K.DAT", "D"}, with(raw.env(), c.env), "y");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(file("base.img")) == base && read_bytes(top) == overlay_bytes);
    }
}

}   // namespace
