// SPDX-License-Identifier: MIT
// KORVELT.COM on a real DOS kernel and a real BIOS: FreeDOS (its kernel and
// its shell FreeCOM, tests/oracle/freedos) booted by qemu-system-i386 under
// SeaBIOS from disks built here with sfdisk, mkfs.fat, mtools and FreeDOS's
// own boot sector. A batch file runs KORVELT.COM with its console on COM1;
// QEMU's monitor types the answers when a question appears there; a small
// .COM ends QEMU through its isa-debug-exit device. Every run is then made
// again by the Linux build on a copy of the disks as they were before the
// boot: its output (both streams, as one console shows them), its exit
// status, and what it wrote to the disks must be those of KORVELT.COM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pc/disk/geometry.h"
#include "pc/dos/config_sys.h"
#include "pc/interfaces/disk.h"
#include "support/images.h"
#include "support/inspect_run.h"
#include "support/run_program.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

extern char** environ;

namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = 1ull << 20;
constexpr auto BOOT_TIMEOUT = std::chrono::seconds(180);
// The clock QEMU's RTC starts at, and an older one for records the Linux
// build makes before a boot.
const char* const RTC_START = "2026-12-23T12:00:00";
const char* const EARLIER = "2026-12-22 12:00:00";

std::string freedos_file(const std::string& name) { return std::string(KORVELT_FREEDOS_DIR) + "/" + name; }
std::string assembled(const std::string& name) { return std::string(KORVELT_FREEDOS_BUILT) + "/" + name; }

// ---- the PC: its disks and DOS drives ----

struct Pc {
    std::vector<std::string> hard_disks;   // BIOS drives 80h on
    std::string floppy;                    // or none
    std::map<char, Volume> drives;         // the DOS volumes by letter
    char boot = 'C';
    std::string dos_version = "7.10";   // what the kernel reports

    const Volume& boot_volume() const { return drives.at(boot); }

    // The Linux build's machine: the same disks, the program as DOS names it.
    Env env() const {
        Env e = {{"KORVELT_SELF", std::string(1, boot) + ":\\KORVELT.COM"}, {"KORVELT_DOS", dos_version}};
        if (boot != 'C') e["KORVELT_BOOT"] = std::string(1, boot);
        for (size_t i = 0; i < hard_disks.size(); ++i) e["KORVELT_HD" + std::to_string(i)] = hard_disks[i];
        if (!floppy.empty()) e["KORVELT_FD0"] = floppy;
        return e;
    }
};

// The same PC on copies of its images, with `suffix` after each name.
Pc copy_of(const Pc& pc, const std::string& suffix) {
    Pc copy = pc;
    auto copied = [&suffix](const std::string& path) {
        write_bytes(path + suffix, read_bytes(path));
        return path + suffix;
    };
    for (std::string& disk : copy.hard_disks) disk = copied(disk);
    if (!copy.floppy.empty()) copy.floppy = copied(copy.floppy);
    for (auto& [letter, v] : copy.drives) v.image += suffix;
    return copy;
}

// Heads and sectors a track as the BIOS reports them for this disk, which
// KORVELT's BIOS gives as SeaBIOS does (geometry_oracle_test).
std::string bios_heads_sectors(const std::string& image) {
    std::string error;
    auto disk = pc::open_disk(image, {}, error);
    if (!disk) throw std::runtime_error(error);
    Bytes sector0(512);
    if (disk->read(0, sector0.data(), 512) != 0) throw std::runtime_error("cannot read " + image);
    auto g = pc::hard_disk_bios_geometry(disk->size() / 512, sector0.data(), std::nullopt);
    if (!g) throw std::runtime_error("no geometry for " + image);
    return std::to_string(g->reported.heads) + "/" + std::to_string(g->reported.sectors);
}

// FreeDOS's boot code around the BPB mkfs.fat wrote: bytes 3 to 61 are the
// volume's.
void put_freedos_boot_sector(const Volume& v, const std::string& assembled_name) {
    Bytes sector = read_sector(v.image, v.offset);
    const Bytes code = read_bytes(assembled(assembled_name));
    ASSERT_EQ(code.size(), 512u);
    for (size_t i = 0; i < 512; ++i)
        if (i < 3 || i > 61) sector[i] = code[i];
    write_sector(v.image, v.offset, sector);
}

// A text file as DOS keeps one: CR LF at the line ends.
std::string dos_text(const std::string& contents) {
    std::string out;
    for (char c : contents) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The files of a DOS volume, in this directory order: NOTEBOOK.TXT comes
// before IO.SYS, whose find-buffer bytes a rename of it would change on a
// real DOS.
void put_system_files(const Volume& v, bool boots) {
    const DosStamp stamp{1994, 5, 31, 6, 22, 0};
    if (boots) mcopy(v, freedos_file("KERNEL.SYS"), "::/KERNEL.SYS");
    put_file(v, "::/NOTEBOOK.TXT", dos_text("notes\n"), stamp);
    put_file(v, "::/IO.SYS", std::string(3000, 'i'), stamp);
    put_file(v, "::/MSDOS.SYS", std::string(2000, 'm'), stamp);
    mattrib(v, {"+h", "+s", "+r"}, "::/IO.SYS");
    mattrib(v, {"+h", "+s", "+r"}, "::/MSDOS.SYS");
    if (!boots) return;
    mcopy(v, freedos_file("COMMAND.COM"), "::/COMMAND.COM");
    mcopy(v, KORVELT_COM_BUILT, "::/KORVELT.COM");
    mcopy(v, assembled("QUIT.COM"), "::/QUIT.COM");
}

// A FAT16 volume of `sectors` from `start`, formatted for the disk's BIOS
// geometry, as DOS's FORMAT would: the kernel addresses its sectors by the
// BPB's heads and sectors.
Volume fat16_volume(const std::string& image, uint64_t start, uint64_t sectors, const std::string& label,
                    bool boots) {
    Volume v{image, start};
    std::vector<std::string> options = {"-F", "16",   "-g", bios_heads_sectors(image),
                                        "-D", "0x80", "-n", label};
    // Clusters of one sector keep a small volume FAT16.
    if (sectors < 65536) options.insert(options.end(), {"-s", "1"});
    format_at(v, sectors & ~1ull, options);
    put_freedos_boot_sector(v, "FDBOOT16.BIN");
    put_system_files(v, boots);
    return v;
}

// SYSLINUX's, which starts the active partition's boot record.
const char* const MBR_CODE = "/usr/lib/syslinux/mbr/mbr.bin";
constexpr size_t MBR_CODE_SIZE = 440;

// An image of `bytes` partitioned by `script`, with boot code in its MBR.
std::string partitioned(const TempDir& dir, const std::string& name, uint64_t bytes,
                        const std::string& script) {
    const std::string path = dir.file(name);
    make_blank(path, bytes);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script);
    Bytes mbr = read_sector(path, 0);
    const Bytes code = read_bytes(MBR_CODE);
    std::copy(code.begin(), code.begin() + std::min(code.size(), MBR_CODE_SIZE), mbr.begin());
    write_sector(path, 0, mbr);
    return path;
}

// One disk with one FAT16 partition of `type` from `start` to the end.
Pc one_partition(const TempDir& dir, uint64_t bytes, uint64_t start, const std::string& type) {
    Pc pc;
    const uint64_t sectors = bytes / 512 - start;
    pc.hard_disks = {partitioned(dir, "hd0.img", bytes,
                                 "label: dos\nstart=" + std::to_string(start) + ", size=" +
                                     std::to_string(sectors) + ", type=" + type + ", bootable\n")};
    pc.drives['C'] = fat16_volume(pc.hard_disks[0], start, sectors, "KORVELT", true);
    return pc;
}

// ---- what runs in DOS ----

struct Step {
    std::vector<std::string> args;   // KORVELT's arguments
    std::string keys;                // its answers to its questions, in order
    // Or a DOS command, made on the Linux build's copy by `mirror`.
    std::string dos;
    std::function<void(const Pc&)> mirror;
};

Step korvelt(std::vector<std::string> args, std::string keys = "") {
    Step s;
    s.args = std::move(args);
    s.keys = std::move(keys);
    return s;
}

Step dos_command(std::string command, std::function<void(const Pc&)> mirror) {
    Step s;
    s.dos = std::move(command);
    s.mirror = std::move(mirror);
    return s;
}

struct Boot {
    std::string config_sys;   // the boot drive's CONFIG.SYS; none when empty
    std::vector<Step> steps;
    // Where FreeCOM sets COMSPEC otherwise than MS-DOS's COMMAND.COM does,
    // the value the emulated DOS gives, as MS-DOS would: the Linux build's
    // runs then take FreeCOM's from the host's COMSPEC.
    std::string msdos_comspec;
};

Boot boot(std::string config_sys, std::vector<Step> steps, std::string msdos_comspec = "") {
    Boot b;
    b.config_sys = std::move(config_sys);
    b.steps = std::move(steps);
    b.msdos_comspec = std::move(msdos_comspec);
    return b;
}

std::string autoexec(const Boot& b) {
    std::string bat = "@ECHO OFF\nCTTY COM1\nECHO @@COMSPEC %COMSPEC%\n";
    for (size_t i = 0; i < b.steps.size(); ++i) {
        const Step& s = b.steps[i];
        bat += "ECHO @@STEP " + std::to_string(i) + "\n";
        if (!s.dos.empty()) {
            bat += s.dos + "\n";
            continue;
        }
        bat += "KORVELT";
        for (const std::string& a : s.args) bat += " " + a;
        bat += "\nIF ERRORLEVEL 1 ECHO @@STATUS 1\nIF NOT ERRORLEVEL 1 ECHO @@STATUS 0\n";
    }
    return dos_text(bat + "QUIT\n");
}

// ---- QEMU ----

int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string file_text(const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0) return "";
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Boots the PC once and gives what came out of COM1. Each "y/n > " gets the
// next of `answers`, each "Press any key to continue ... " a space.
std::string boot_freedos(const TempDir& dir, const Pc& pc, std::string answers) {
    const std::string serial = dir.file("com1.txt"), monitor = dir.file("monitor.sock"),
                      log = dir.file("qemu.log");
    ::unlink(serial.c_str());
    ::unlink(monitor.c_str());
    std::vector<std::string> argv = {"qemu-system-i386", "-accel", "tcg", "-nodefaults", "-display", "none"};
    auto add = [&argv](std::initializer_list<std::string> more) { argv.insert(argv.end(), more); };
    add({"-no-reboot", "-m", "16", "-rtc", std::string("base=") + RTC_START});
    add({"-serial", "file:" + serial, "-monitor", "unix:" + monitor + ",server,nowait"});
    // QUIT.COM ends QEMU through this port.
    add({"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    for (size_t i = 0; i < pc.hard_disks.size(); ++i)
        add({"-drive", "file=" + pc.hard_disks[i] + ",format=raw,if=ide,index=" + std::to_string(i)});
    if (!pc.floppy.empty()) add({"-drive", "file=" + pc.floppy + ",format=raw,if=floppy"});
    add({"-boot", pc.boot == 'A' ? "a" : "c"});

    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "qemu-system-i386", &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "qemu-system-i386: " << strerror(spawned);
        return "";
    }

    int mon = -1, status = 0;
    size_t questions = 0, pauses = 0;
    const auto deadline = std::chrono::steady_clock::now() + BOOT_TIMEOUT;
    bool ended = false;
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "FreeDOS did not end in time:\n" << file_text(serial);
            break;
        }
        if (mon < 0) mon = connect_unix(monitor);
        if (mon < 0) continue;
        char sink[4096];
        while (::read(mon, sink, sizeof sink) > 0) {
        }
        const std::string out = file_text(serial);
        std::string keys;
        for (; questions < count_of(out, "y/n > "); ++questions) {
            const char answer = answers.empty() ? 'n' : answers[0];
            if (!answers.empty()) answers.erase(0, 1);
            keys += std::string("sendkey ") + answer + "\n";
        }
        for (; pauses < count_of(out, "Press any key to continue ... "); ++pauses) keys += "sendkey spc\n";
        if (!keys.empty() && ::write(mon, keys.data(), keys.size()) != ssize_t(keys.size()))
            ADD_FAILURE() << "the monitor took no keys";
    }
    if (mon >= 0) ::close(mon);
    // QUIT.COM writes 0 to isa-debug-exit: QEMU ends with status 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << file_text(log) << file_text(serial);
    return file_text(serial);
}

// ---- the comparison ----

struct Ran {
    std::string output;
    int status = -1;
};

// What each step wrote to COM1 between its markers, and its ERRORLEVEL.
std::vector<Ran> steps_of(const std::string& com1, size_t steps, std::string& comspec) {
    const std::string tag = "@@COMSPEC ";
    const size_t c = com1.find(tag);
    if (c != std::string::npos) comspec = com1.substr(c + tag.size(), com1.find("\r\n", c) - c - tag.size());
    std::vector<Ran> out(steps);
    for (size_t i = 0; i < steps; ++i) {
        const std::string start = "@@STEP " + std::to_string(i) + "\r\n";
        size_t from = com1.find(start);
        if (from == std::string::npos) continue;
        from += start.size();
        const size_t status = com1.find("@@STATUS ", from);
        const size_t next = com1.find("@@STEP " + std::to_string(i + 1) + "\r\n", from);
        const size_t end = std::min({status, next, com1.size()});
        out[i].output = com1.substr(from, end - from);
        if (status != std::string::npos && status == end) out[i].status = com1[status + 9] - '0';
    }
    return out;
}

// "New file C:\KORVELT.DAT installed.": the file's own time, as the record
// stamps it, for the Linux build's clock.
std::optional<std::string> installed_clock(const Pc& pc, const std::string& output) {
    const std::string lead = "New file ", tail = " installed.\n";
    const size_t at = output.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = output.find(tail, at);
    const std::string name = output.substr(at + lead.size(), end - at - lead.size());
    if (name.size() < 3 || !pc.drives.count(name[0])) return std::nullopt;
    std::string path = "::" + name.substr(2);
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    const check_record rec = record_of(read_dos_file(pc.drives.at(name[0]), path));
    const uint32_t stamp = get32(rec.stamp);
    const unsigned time = stamp & 0xFFFF, date = stamp >> 16;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), date >> 5 & 15,
                  date & 31, time >> 11, time >> 5 & 63, (time & 31) * 2);
    return std::string(text);
}

// COMSPEC as the emulated DOS sets it at boot for these disks, from a
// SHELL= line where CONFIG.SYS has one.
std::string emulated_comspec(const Pc& pc, const std::string& config_sys) {
    const Inspected machine = inspect_json({"machine"}, pc.env());
    const inspect::json::Value& dos = at(machine.doc, "dos");
    EXPECT_EQ(at(dos, "comspec_from").text,
              pc::last_shell_line(config_sys) ? "config_sys" : "boot_drive_root");
    return at(dos, "comspec").text;
}

std::vector<std::string> checksum_files(const Volume& v) {
    std::vector<std::string> names;
    for (const MdirEntry& e : parse_mdir(mdir_a(v)))
        if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".DAT") names.push_back(e.name);
    return names;
}

// What the two runs left on their disks: the first sector of each disk, the
// boot record and the root directory of each volume, every checksum file.
void expect_same_disks(const Pc& dos, const Pc& linux) {
    for (size_t i = 0; i < dos.hard_disks.size(); ++i)
        EXPECT_EQ(read_sector(dos.hard_disks[i], 0), read_sector(linux.hard_disks[i], 0))
            << "hard disk " << i;
    for (const auto& [letter, v] : dos.drives) {
        SCOPED_TRACE(std::string("drive ") + letter);
        const Volume& w = linux.drives.at(letter);
        EXPECT_EQ(read_sector(v.image, v.offset), read_sector(w.image, w.offset)) << "boot record";
        EXPECT_EQ(mdir_a(v), mdir_a(w));
        for (const std::string& name : checksum_files(v))
            EXPECT_EQ(read_dos_file(v, "::/" + name), read_dos_file(w, "::/" + name)) << name;
    }
}

// One boot of `pc` running the steps, then the same steps by the Linux
// build on a copy of the disks as they were, compared step by step.
void run_and_compare(const TempDir& dir, Pc& pc, const Boot& boot) {
    const Volume& v = pc.boot_volume();
    if (boot.config_sys.empty())
        run_tool({"mdel", "-i", v.mtools_image(), "::/CONFIG.SYS"});
    else
        put_file(v, "::/CONFIG.SYS", dos_text(boot.config_sys));
    put_file(v, "::/AUTOEXEC.BAT", autoexec(boot));
    const Pc linux = copy_of(pc, ".linux");

    std::string answers;
    for (const Step& s : boot.steps) answers += s.keys;
    const std::string com1 = boot_freedos(dir, pc, answers);
    std::string freecom_comspec;
    const std::vector<Ran> ran = steps_of(com1, boot.steps.size(), freecom_comspec);
    SCOPED_TRACE("COM1:\n" + com1);

    // FreeCOM's COMSPEC and the emulated DOS's, from the same CONFIG.SYS.
    Env env = linux.env();
    if (boot.msdos_comspec.empty()) {
        EXPECT_EQ(emulated_comspec(linux, boot.config_sys), freecom_comspec) << boot.config_sys;
    } else {
        EXPECT_EQ(emulated_comspec(linux, boot.config_sys), boot.msdos_comspec) << boot.config_sys;
        EXPECT_NE(freecom_comspec, boot.msdos_comspec) << boot.config_sys;
        env["COMSPEC"] = freecom_comspec;
    }

    std::string clock = EARLIER;
    for (size_t i = 0; i < boot.steps.size(); ++i) {
        const Step& s = boot.steps[i];
        if (s.mirror) {
            EXPECT_EQ(ran[i].output, "") << s.dos;
            s.mirror(linux);
            continue;
        }
        std::string what = "KORVELT";
        for (const std::string& a : s.args) what += " " + a;
        SCOPED_TRACE(what);
        if (auto stamp = installed_clock(pc, ran[i].output)) clock = *stamp;
        env["KORVELT_CLOCK"] = clock;
        RunOptions merged;
        merged.err_to_out = true;
        const RunResult r = run_with(s.args, env, s.keys, merged);
        EXPECT_EQ(ran[i].output, r.out);
        EXPECT_EQ(ran[i].status, r.status);
    }
    expect_same_disks(pc, linux);
}

// ---- changes made to the disks between boots ----

// A byte of a sector's text, as a virus would change one.
void change_text(const std::string& image, uint64_t lba, const std::string& text, const std::string& to) {
    Bytes s = read_sector(image, lba);
    const auto at = std::search(s.begin(), s.end(), text.begin(), text.end());
    ASSERT_NE(at, s.end()) << text;
    std::copy(to.begin(), to.end(), at);
    write_sector(image, lba, s);
}

// A text of SYSLINUX's MBR code, and of FreeDOS's boot sector.
void change_mbr_code(const std::string& image) { change_text(image, 0, "Missing", "Mossing"); }
void change_boot_record(const Volume& v) { change_text(v.image, v.offset, "Error!", "Error?"); }

void change_file(const Volume& v, const std::string& name, const std::string& text, const std::string& to) {
    const Bytes contents = read_dos_file(v, "::/" + name);
    const auto at = std::search(contents.begin(), contents.end(), text.begin(), text.end());
    ASSERT_NE(at, contents.end()) << text;
    const uint64_t where = file_byte_offset(v, name, uint64_t(at - contents.begin()));
    const int fd = ::open(v.image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, to.data(), to.size(), off_t(where)), ssize_t(to.size()));
    ::close(fd);
}

void set_force_lba(const Volume& v, uint8_t on) {
    Bytes kernel = read_bytes(freedos_file("KERNEL.SYS"));
    kernel.at(0x0D) = on;
    TempDir dir;
    write_bytes(dir.file("KERNEL.SYS"), kernel);
    mcopy(v, dir.file("KERNEL.SYS"), "::/KERNEL.SYS");
}

// COMMAND.COM in C:\DOS as well, for a SHELL= that names it there.
void put_dos_directory(const Volume& v) {
    mmd(v, "::/DOS");
    mcopy(v, freedos_file("COMMAND.COM"), "::/DOS/COMMAND.COM");
}

void delete_file(const Volume& v, const std::string& name) {
    run_tool_ok({"mdel", "-i", v.mtools_image(), name});
}

void rename_notebook(const Pc& pc) {
    run_tool_ok({"mren", "-i", pc.boot_volume().mtools_image(), "::/NOTEBOOK.TXT", "NOTEBOOK.OLD"});
}

// ---- the tests ----

class FreeDos : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("qemu-system-i386", "nasm", "sfdisk", "mkfs.fat", "mcopy", "mattrib", "mlabel", "mdir",
                      "mdel", "mren");
        if (std::string(KORVELT_COM_BUILT).empty()) GTEST_SKIP() << "KORVELT.COM is not built";
        if (std::string(KORVELT_FREEDOS_BUILT).empty()) GTEST_SKIP() << "nasm is not installed";
        if (::access(MBR_CODE, R_OK) != 0) GTEST_SKIP() << MBR_CODE << " is not installed (syslinux-common)";
    }
    TempDir dir;
};

// 39 MiB, one FAT16 partition from sector 63: every operation, each build
// testing the other's file, and the changes a virus or a user would make.
TEST_F(FreeDos, Fat16DiskAtSector63) {
    Pc pc = one_partition(dir, 80 * 16 * 63 * 512, 63, "6");
    const std::string config = "FILES=20\nSHELL=C:\\COMMAND.COM C:\\ /P\n";
    put_file(pc.boot_volume(), "::/CONFIG.SYS", dos_text(config));
    Env env = pc.env();
    env["KORVELT_CLOCK"] = EARLIER;
    ASSERT_EQ(run_program({"-i", "C:\\LINUX.DAT"}, env).status, 0);

    run_and_compare(
        dir, pc,
        boot(config, {korvelt({"-i"}), korvelt({"-t"}), korvelt({"-q"}), korvelt({"-t", "C:\\LINUX.DAT"}),
                      dos_command("REN C:\\NOTEBOOK.TXT NOTEBOOK.OLD", rename_notebook), korvelt({"-t"})}));

    // The Linux build tests the file KORVELT.COM installed, as KORVELT.COM
    // tested the Linux build's.
    EXPECT_EQ(run_program({"-t"}, pc.env()).out, "KORVELT test: everything looks fine!\n");

    change_mbr_code(pc.hard_disks[0]);
    change_boot_record(pc.boot_volume());
    change_file(pc.boot_volume(), "COMMAND.COM", "Tim Norman", "Tim Nerman");
    mlabel(pc.boot_volume(), "RELABELED");
    run_and_compare(dir, pc,
                    boot(config, {korvelt({"-t"}), korvelt({"-q", "C:\\LINUX.DAT"}), korvelt({"-r"}, "yy"),
                                  korvelt({"-t"}), korvelt({"-i"}, "y")}));

    delete_file(pc.boot_volume(), "::/KORVELT.DAT");
    change_mbr_code(pc.hard_disks[0]);
    change_boot_record(pc.boot_volume());
    run_and_compare(dir, pc, boot(config, {korvelt({"-e"}, "yy"), korvelt({"-t", "C:\\LINUX.DAT"})}));
}

// 1 MiB alignment: C: and a logical drive E: on hard disk 0, D: on hard
// disk 1, lettered as DOS letters them; each installed, changed, repaired.
TEST_F(FreeDos, AlignedDisksWithALogicalDrive) {
    Pc pc;
    pc.hard_disks = {partitioned(dir, "hd0.img", 32 * MiB,
                                 "label: dos\nstart=2048, size=30720, type=6, bootable\nstart=32768, type=5\n"
                                 "start=34816, type=6\n"),
                     partitioned(dir, "hd1.img", 8 * MiB, "label: dos\nstart=2048, type=6\n")};
    pc.drives['C'] = fat16_volume(pc.hard_disks[0], 2048, 30720, "DRIVE C", true);
    pc.drives['D'] = fat16_volume(pc.hard_disks[1], 2048, 8 * MiB / 512 - 2048, "DRIVE D", false);
    pc.drives['E'] = fat16_volume(pc.hard_disks[0], 34816, 30720, "DRIVE E", false);
    run_and_compare(
        dir, pc,
        boot("", {korvelt({"-i"}), korvelt({"-i", "C:\\D.DAT", "D"}), korvelt({"-i", "C:\\E.DAT", "E"}),
                  korvelt({"-t", "C:\\D.DAT", "D"}), korvelt({"-q", "C:\\E.DAT", "E"})}));

    change_mbr_code(pc.hard_disks[1]);
    change_boot_record(pc.drives['D']);
    change_boot_record(pc.drives['E']);
    run_and_compare(
        dir, pc,
        boot("", {korvelt({"-t", "C:\\D.DAT", "D"}), korvelt({"-r", "C:\\D.DAT", "D"}, "yy"),
                  korvelt({"-t", "C:\\E.DAT", "E"}), korvelt({"-r", "C:\\E.DAT", "E"}, "yy"),
                  korvelt({"-t", "C:\\D.DAT", "D"}), korvelt({"-t", "C:\\E.DAT", "E"}), korvelt({"-t"})}));
}

// A type 0Eh partition, which the kernel reads with INT 13h 42h: the place
// is the cylinder, head and sector of that sector number under the BIOS
// geometry, and the repairs write there with 03h.
TEST_F(FreeDos, Type0EhPartitionReadByExtendedReads) {
    Pc pc = one_partition(dir, 16 * MiB, 2048, "e");
    put_dos_directory(pc.boot_volume());
    const std::string config = "SHELL=\\DOS\\COMMAND.COM \\DOS /P\n";
    run_and_compare(dir, pc, boot(config, {korvelt({"-i"}), korvelt({"-t"}), korvelt({"-q"})}));

    change_boot_record(pc.boot_volume());
    run_and_compare(
        dir, pc,
        boot(config, {korvelt({"-t"}), korvelt({"-r"}, "yy"), korvelt({"-t"}),
                      dos_command("DEL C:\\KORVELT.DAT",
                                  [](const Pc& copy) { delete_file(copy.boot_volume(), "::/KORVELT.DAT"); }),
                      korvelt({"-e"}, "yy")}));
}

// A disk installed while the kernel read it with 02h and tested after its
// ForceLBA switch makes it read everything with 42h: the same place.
TEST_F(FreeDos, ForceLbaSwitchedOnAfterInstall) {
    Pc pc = one_partition(dir, 16 * MiB, 63, "6");
    run_and_compare(dir, pc,
                    boot("SHELL=C:\\COMMAND.COM C:\\NODIR\\ /P\n", {korvelt({"-i"}), korvelt({"-t"})}));

    set_force_lba(pc.boot_volume(), 1);
    run_and_compare(
        dir, pc,
        boot("REM no shell here\nFILES=30\n",
             {korvelt({"-t"}), korvelt({"-q"}), korvelt({"-i", "C:\\LBA.DAT"}), korvelt({"-r"}, "yy")}));
}

// A FreeDOS install as its own installer leaves one: KERNEL.SYS and no
// IO.SYS or MSDOS.SYS, the family of that file alone, also when its entry
// changes.
TEST_F(FreeDos, KernelSysAlone) {
    Pc pc = one_partition(dir, 16 * MiB, 63, "6");
    delete_file(pc.boot_volume(), "::/IO.SYS");
    delete_file(pc.boot_volume(), "::/MSDOS.SYS");
    run_and_compare(dir, pc, boot("", {korvelt({"-i"}), korvelt({"-t"}), korvelt({"-q"})}));
    const check_record rec = record_of(read_dos_file(pc.boot_volume(), "::/KORVELT.DAT"));
    EXPECT_TRUE(is_kernel_family(rec));
    EXPECT_STREQ(rec.bio_entry.name, "KERNEL.SYS");
    EXPECT_EQ(rec.dos_entry.name[0], '\0');

    mattrib(pc.boot_volume(), {"+h", "+s"}, "::/KERNEL.SYS");
    const std::string row = "!! Directory entry of C:\\KERNEL.SYS has been changed!\n\a";
    EXPECT_EQ(run_program({"-t"}, pc.env()).err, changes_found({row}));
    run_and_compare(dir, pc,
                    boot("", {korvelt({"-t"}), korvelt({"-q"}), korvelt({"-i"}, "y"), korvelt({"-t"})}));
}

// A PC that boots FreeDOS from a 1.44 MB floppy, FAT12, in drive A:.
Pc floppy_boot(const TempDir& dir) {
    Pc pc;
    pc.floppy = dir.file("fd0.img");
    pc.boot = 'A';
    make_floppy(pc.floppy, "1440", {"-n", "KORVELT"});
    pc.drives['A'] = Volume{pc.floppy, 0};
    put_freedos_boot_sector(pc.drives['A'], "FDBOOT12.BIN");
    put_system_files(pc.drives['A'], true);
    return pc;
}

// A 1.44 MB floppy, FAT12, booted from drive A:.
TEST_F(FreeDos, Floppy144) {
    Pc pc = floppy_boot(dir);
    const std::string config = "SHELL=A:\\COMMAND.COM A:\\ /P\n";
    run_and_compare(dir, pc, boot(config, {korvelt({"-i"}), korvelt({"-t"}), korvelt({"-q"})}));

    change_boot_record(pc.boot_volume());
    run_and_compare(dir, pc,
                    boot(config, {korvelt({"-t"}), korvelt({"-r"}, "y"), korvelt({"-t"}), korvelt({"-e"})}));
}

// FreeDOS booted from a floppy, C: a FAT32 partition (type 0Ch, which the
// kernel reads by sector number) as sfdisk and mkfs.fat make it: the same
// records and rows from both builds, although FreeDOS's INT 25h reads the
// FAT32 drive's sector 0 and the emulated DOS, as MS-DOS 7.10, refuses it
// for INT 21h 7305h.
TEST_F(FreeDos, Fat32DriveBesideAFloppyBoot) {
    Pc pc = floppy_boot(dir);
    const uint64_t bytes = 48 * MiB, start = 2048;
    pc.hard_disks = {partitioned(dir, "hd0.img", bytes, "label: dos\nstart=2048, type=c\n")};
    Volume c{pc.hard_disks[0], start};
    format_at(
        c, (bytes / 512 - start) & ~1ull,
        {"-F", "32", "-s", "1", "-g", bios_heads_sectors(pc.hard_disks[0]), "-D", "0x80", "-n", "FAT32"});
    put_system_files(c, false);
    pc.drives['C'] = c;
    const std::string config = "SHELL=A:\\COMMAND.COM A:\\ /P\n";
    const std::vector<std::string> file = {"C:\\KORVELT.DAT", "C"};
    auto with_file = [&file](const char* option) {
        std::vector<std::string> args = {option};
        args.insert(args.end(), file.begin(), file.end());
        return args;
    };
    run_and_compare(
        dir, pc,
        boot(config, {korvelt(with_file("-i")), korvelt(with_file("-t")), korvelt(with_file("-q"))}));
    const check_record rec = record_of(read_dos_file(c, "::/KORVELT.DAT"));
    EXPECT_EQ(rec.bios_drive, 0x80);
    EXPECT_EQ(run_program(with_file("-t"), pc.env()).out, "KORVELT test: everything looks fine!\n");

    change_mbr_code(pc.hard_disks[0]);
    change_text(c.image, start, "This is not", "This is nut");
    change_file(pc.boot_volume(), "COMMAND.COM", "Tim Norman", "Tim Nerman");
    EXPECT_EQ(run_program(with_file("-t"), pc.env(), " ").err,
              changes_found({"!! Hard disk C master boot record has been changed!\n\a",
                             "!! Boot record of disk C has been changed!\n\a",
                             "!! Contents of A:\\COMMAND.COM have been modified!\n\a"}));
    run_and_compare(
        dir, pc,
        boot(config, {korvelt(with_file("-t")), korvelt(with_file("-r"), "yy"), korvelt(with_file("-t"))}));
}

// The version CONFIG.SYS makes the kernel report: DOS 3.30 gets the old
// absolute read, 6.22 the packet. The shell in C:\DOS named in two ways in
// which FreeCOM sets COMSPEC otherwise than MS-DOS: the directory
// parameter in lower case, which FreeCOM keeps and MS-DOS upper-cases with
// all of CONFIG.SYS; and no directory parameter, where FreeCOM takes its
// own path and MS-DOS the boot drive's root.
TEST_F(FreeDos, DosVersions330And622) {
    Pc pc = one_partition(dir, 16 * MiB, 63, "6");
    put_dos_directory(pc.boot_volume());
    pc.dos_version = "3.30";
    run_and_compare(dir, pc,
                    boot("VERSION=3.30\nshell=c:\\dos\\command.com c:\\dos /p\n",
                         {korvelt({"-i"}), korvelt({"-t"}), korvelt({"-q"})}, "C:\\DOS\\COMMAND.COM"));
    pc.dos_version = "6.22";
    run_and_compare(
        dir, pc,
        boot("VERSION=6.22\nSHELL=C:\\DOS\\COMMAND.COM /P\n",
             {korvelt({"-t"}), korvelt({"-i"}, "y"), korvelt({"-t"}), korvelt({"-q"})}, "C:\\COMMAND.COM"));
}

}   // namespace
