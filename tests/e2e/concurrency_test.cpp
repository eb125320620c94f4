// SPDX-License-Identifier: MIT
// Two runs at once on one image: their writes never interleave. A run
// that finds the image held waits its turn for a bounded time, or says that
// the image is busy; a write that loses the race fails as a write does. The
// same holds between KORVELT and QEMU's own tools, through QEMU's image
// locks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/exec_args.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string INSTALLED = "New file C:\\KORVELT.DAT installed.\n";
const std::string OVERWRITE = "Overwrite existing file C:\\KORVELT.DAT?  y/n > \n";
const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > ";
const std::string BOOT_QUESTION = "\nWrite boot record from file C:\\KORVELT.DAT\nback to drive C?  y/n > ";
const std::string REBOOT =
    "\n-----------------------------------------\n"
    "        Now reboot the system ... \n"
    "-----------------------------------------\n\n\a";

// A run in the background, whose keys the test types when it chooses.
class Background {
public:
    Background(const std::vector<std::string>& args, const Env& env) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        signal(SIGPIPE, SIG_IGN);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        ExecArgs exec(args, env);
        if (posix_spawn(&pid_, exec.path(), &actions, nullptr, exec.argv(), exec.envp()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        keys_ = in[1];
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {keys_, out_, err_})
            if (fd >= 0) close(fd);
    }
    bool started() const { return pid_ > 0; }
    void send(int number) {
        if (pid_ > 0) kill(pid_, number);
    }

    void type(const std::string& keys) {
        if (write(keys_, keys.data(), keys.size()) != ssize_t(keys.size())) ADD_FAILURE() << "keys not typed";
    }

    // Gathers output until the error stream holds `text`, for 20 seconds at most.
    bool wait_for(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (result_.err.find(text) == std::string::npos) {
            if (Clock::now() > deadline || !gather(10)) return result_.err.find(text) != std::string::npos;
        }
        return true;
    }

    // No output for `time`, and still running: the run is waiting.
    bool quiet_for(milliseconds time) {
        const size_t had = result_.out.size() + result_.err.size();
        const auto until = Clock::now() + time;
        while (Clock::now() < until) gather(10);
        return result_.out.size() + result_.err.size() == had && waitpid(pid_, nullptr, WNOHANG) == 0;
    }

    // The rest of the output and the exit status; killed after 60 seconds.
    RunResult finish() {
        close(keys_);
        keys_ = -1;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (gather(50)) {
            if (Clock::now() > deadline) {
                result_.timed_out = true;
                kill(pid_, SIGKILL);
            }
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
    }

private:
    // Reads what either stream has within `ms`; false once both have ended.
    bool gather(int ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) return true;
        bool open = false;
        for (auto [fd, text] : {std::pair{out_, &result_.out}, std::pair{err_, &result_.err}}) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) text->append(buffer, size_t(n));
            open = open || n != 0;
        }
        return open;
    }

    pid_t pid_ = -1;
    int keys_ = -1, out_ = -1, err_ = -1;
    RunResult result_;
};

class TwoRuns : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        installed_mbr = read_sector(disk.image, 0);
        flip_byte(disk.image, 0, 10);
    }

    // A repair that has written the master boot record and, holding the
    // image, waits for the answer to its second question.
    void hold_image(Background& repair) {
        ASSERT_TRUE(repair.started());
        ASSERT_TRUE(repair.wait_for(MBR_QUESTION));
        repair.type("y");
        ASSERT_TRUE(repair.wait_for(BOOT_QUESTION));
    }

    void expect_sound_volume() {
        std::string report;
        EXPECT_TRUE(fsck_clean(disk.volume, &report)) << report;
        EXPECT_EQ(run_program({"-t"}, disk.env()).out, "KORVELT test: everything looks fine!\n");
    }

    // The date in the stamp of the checksum file on the disk.
    uint16_t stamp_date() {
        return uint16_t(get32(record_of(read_dos_file(disk.volume, "::/KORVELT.DAT")).stamp) >> 16);
    }

    TempDir dir;
    SystemDisk disk;
    std::vector<uint8_t> installed_mbr;
};

const Env clock_2030 = {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}};

TEST_F(TwoRuns, InstallWaitsForTheRepairThatHoldsTheImage) {
    Background repair({"-r"}, disk.env());
    hold_image(repair);
    Background install({"-i"}, with(disk.env(), clock_2030));
    install.type("y");
    EXPECT_TRUE(install.quiet_for(milliseconds(500))) << "the install did not wait";

    repair.type("n");
    RunResult r = repair.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, MBR_QUESTION + "\n\n-> Master boot record written to disk.\n" + BOOT_QUESTION +
                         "\n\n-> No write!\n" + REBOOT);
    RunResult i = install.finish();
    EXPECT_EQ(i.out, INSTALLED);
    EXPECT_EQ(i.err, OVERWRITE);
    EXPECT_EQ(i.status, 0);

    EXPECT_EQ(read_sector(disk.image, 0), installed_mbr);
    EXPECT_EQ(stamp_date(), (DosStamp{2030, 1, 1}.dos_date()));
    expect_sound_volume();
}

TEST_F(TwoRuns, ImageHeldLongerThanARunWaitsIsReportedBusy) {
    Background repair({"-r"}, disk.env());
    hold_image(repair);
    const auto start = Clock::now();
    RunResult t = run_program({"-t"}, disk.env());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "korvelt: KORVELT_HD0: cannot open '" + disk.image + "': in use by another process\n");
    EXPECT_EQ(t.status, 1);

    repair.type("n");
    EXPECT_EQ(repair.finish().status, 0);
    EXPECT_EQ(read_sector(disk.image, 0), installed_mbr);
    expect_sound_volume();
}

// A run that reads the image keeps another from writing it: the second one's
// first write waits its time for the lock in vain, and says why it failed
// in the words an open that finds the image held would use.
TEST_F(TwoRuns, WriteThatCannotHaveTheLockSaysTheImageIsInUse) {
    const std::vector<uint8_t> before = read_bytes(disk.image);
    Background reader({"-r"}, disk.env());
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.wait_for(MBR_QUESTION));
    RunResult r = run_program({"-r"}, with(disk.env(), {{"KORVELT_LOCK_WAIT", "200"}}), "y");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, MBR_QUESTION + "\n\nkorvelt: KORVELT_HD0: cannot write '" + disk.image +
                         "': in use by another process\n!! Error writing master boot record!\n\a");
    EXPECT_EQ(r.status, 1);
    reader.type("nn");
    EXPECT_EQ(reader.finish().status, 0);
    EXPECT_EQ(read_bytes(disk.image), before);
}

// Started together, either may write first, or one may be done before
// the other starts: every run completes or its write fails, and the file
// left is the record of one that completed.
TEST_F(TwoRuns, InstallsStartedTogether) {
    write_sector(disk.image, 0, installed_mbr);
    const Env clocks[2] = {clock_2030, {{"KORVELT_CLOCK", "2031-01-01 00:00:00"}}};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Background a({"-i"}, with(disk.env(), clocks[0])), b({"-i"}, with(disk.env(), clocks[1]));
        a.type("y");
        b.type("y");
        const RunResult results[2] = {a.finish(), b.finish()};
        std::vector<uint16_t> dates;
        for (int k = 0; k < 2; ++k) {
            const RunResult& r = results[k];
            if (r.status == 0) {
                EXPECT_EQ(r.out, INSTALLED);
                dates.push_back(DosStamp{2030 + k, 1, 1}.dos_date());
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_NE(r.err.find("!! Error writing new file C:\\KORVELT.DAT.\n\a"), std::string::npos)
                    << r.err;
            }
        }
        ASSERT_FALSE(dates.empty()) << "neither install completed";
        EXPECT_NE(std::find(dates.begin(), dates.end(), stamp_date()), dates.end());
        expect_sound_volume();
    }
}

// qemu-nbd serving an image, read-only or not, for as long as it lives.
class QemuNbd {
public:
    QemuNbd(const TempDir& dir, const std::string& image, bool read_only) {
        const std::string socket = dir.file(read_only ? "ro.sock" : "rw.sock");
        std::vector<std::string> args = {"qemu-nbd", "-f", "raw", "--socket=" + socket};
        if (read_only) args.push_back("--read-only");
        args.push_back(image);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* no_env[] = {nullptr};
        if (posix_spawnp(&pid_, "qemu-nbd", nullptr, nullptr, argv.data(), no_env) != 0) pid_ = -1;
        // Its socket is there once it has opened the image.
        for (int i = 0; i < 1000 && pid_ > 0 && access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        if (access(socket.c_str(), F_OK) != 0) ADD_FAILURE() << "qemu-nbd did not start";
    }
    ~QemuNbd() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// A write by qemu-io: refused while another process holds the image.
ToolResult qemu_write(const std::string& image) {
    return run_tool({"qemu-io", "-f", "raw", "-c", "write -P 0x55 0 512", image});
}

class WithQemu : public TwoRuns {
protected:
    void SetUp() override {
        TwoRuns::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        REQUIRE_TOOLS("qemu-nbd", "qemu-io");
        write_sector(disk.image, 0, installed_mbr);
    }
    Env env() const { return with(disk.env(), {{"KORVELT_LOCK_WAIT", "200"}}); }
};

TEST_F(WithQemu, AnImageQemuHoldsForWritingIsInUseForReadsAndWrites) {
    const std::vector<uint8_t> image = read_bytes(disk.image);
    {
        QemuNbd nbd(dir, disk.image, false);
        const std::string busy =
            "korvelt: KORVELT_HD0: cannot open '" + disk.image + "': in use by another process\n";
        for (const char* option : {"-i", "-t", "-q", "-r"}) {
            SCOPED_TRACE(option);
            RunResult r = run_program({option}, env(), "yy");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, busy);
            EXPECT_EQ(r.status, 1);
        }
    }
    EXPECT_EQ(read_bytes(disk.image), image);
    // Served read-only, it may be read alongside.
    QemuNbd nbd(dir, disk.image, true);
    RunResult r = run_program({"-q"}, env());
    EXPECT_EQ(r.out, "KORVELT quick test: everything looks fine!\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(WithQemu, AnImageKorveltHoldsIsRefusedByQemu) {
    Background repair({"-r"}, env());
    ASSERT_TRUE(repair.started());
    ASSERT_TRUE(repair.wait_for(MBR_QUESTION));   // reading
    ToolResult reading = qemu_write(disk.image);
    EXPECT_NE(reading.status, 0);
    EXPECT_NE(reading.err.find("Failed to get \"write\" lock"), std::string::npos) << reading.err;
    repair.type("y");
    ASSERT_TRUE(repair.wait_for(BOOT_QUESTION));   // and writing
    ToolResult writing = qemu_write(disk.image);
    EXPECT_NE(writing.status, 0);
    EXPECT_NE(writing.err.find("Failed to get \"write\" lock"), std::string::npos) << writing.err;
    repair.type("n");
    EXPECT_EQ(repair.finish().status, 0);
    EXPECT_EQ(read_sector(disk.image, 0), installed_mbr);
    // Once it has ended, QEMU may write.
    EXPECT_EQ(qemu_write(disk.image).status, 0);
}

}   // namespace

namespace {

// How many rounds or kills a test makes: `normal` in the test suite, more
// when the environment asks (KORVELT_TEST_ROUNDS=20, KORVELT_TEST_KILLS=200).
int count_from(const char* variable, int normal) {
    const char* v = std::getenv(variable);
    return v && *v ? std::max(1, std::atoi(v)) : normal;
}

// Runs on one qcow2 image, which qemu-nbd serves: its write lock is won
// only after a wait, and what was read is judged unchanged after it.
class OnQcow2 : public TwoRuns {
protected:
    void SetUp() override {
        TwoRuns::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        REQUIRE_TOOLS("qemu-img", "qemu-nbd");
        raw = read_bytes(disk.image);
        qcow2 = dir.file("hd.qcow2");
        make();
    }
    // The qcow2 made anew from the raw disk as the test began.
    void make() {
        write_bytes(disk.image, raw);
        ::unlink(qcow2.c_str());
        run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", disk.image, qcow2});
    }
    Env env() const { return with(disk.env(), {{"KORVELT_HD0", qcow2}}); }
    // The qcow2's disk as raw, where mtools read it.
    Volume as_raw() {
        const std::string back = dir.file("back.img");
        ::unlink(back.c_str());
        run_tool_ok({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow2, back});
        return Volume{back, disk.volume.offset};
    }
    std::vector<uint8_t> raw;
    std::string qcow2;
};

// Two installs of two files at once: either may win the write lock first,
// and the other's read is then out of date. Each that says it installed
// its file has it on the disk; never two successes and one file missing.
TEST_F(OnQcow2, TwoInstallsAtOnceNeverLoseAFile) {
    const int rounds = count_from("KORVELT_TEST_ROUNDS", 4);
    int both = 0, one = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        make();
        Background a({"-i", "C:\\A.DAT"}, env()), b({"-i", "C:\\B.DAT"}, env());
        const RunResult results[2] = {a.finish(), b.finish()};
        const Volume v = as_raw();
        int succeeded = 0;
        for (int k = 0; k < 2; ++k) {
            const std::string name = k == 0 ? "A.DAT" : "B.DAT";
            const RunResult& r = results[k];
            if (r.status == 0) {
                ++succeeded;
                EXPECT_EQ(r.out, "New file C:\\" + name + " installed.\n");
                EXPECT_EQ(read_dos_file(v, "::/" + name).size(), 1536u) << name << " installed and lost";
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("!! Error writing new file C:\\" + name + ".\n\a"), std::string::npos)
                    << r.err;
            }
        }
        EXPECT_GE(succeeded, 1) << results[0].err << results[1].err;
        (succeeded == 2 ? both : one) += 1;
        std::string report;
        EXPECT_TRUE(fsck_clean(v, &report)) << report;
    }
    std::printf("%d rounds: %d with both installed, %d with one refused as out of date\n", rounds, both, one);
}

// This process's children of that name: qemu-nbd servers whose program
// has gone are reparented here, so that none can hide. A zombie counts
// until it is reaped: a leader whose other threads still hold the image
// shows as one, and can be reaped only once they are gone.
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(" + name + ")") == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back(pid_t(std::stoi(pid)));
    }
    return out;
}

// korvelt killed (SIGKILL, or SIGHUP) at any moment of an install, a
// repair or an emergency repair that write a qcow2: its qemu-nbd never
// outlives it, and the image is free for qemu-img at once.
TEST_F(OnQcow2, NoServerOutlivesAKilledRun) {
    LINUX_BUILD_ONLY("the Linux program starts qemu-nbd; KORVELT.COM's runner is what would be killed");
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int kills = count_from("KORVELT_TEST_KILLS", 12);
    const struct {
        std::vector<std::string> args;
        std::string keys;
    } runs[] = {{{"-i"}, "y"}, {{"-r"}, "yy"}, {{"-e"}, "yy"}};
    // How long each takes whole, so that the kills fall all over it.
    std::vector<std::chrono::microseconds> takes;
    for (const auto& run : runs) {
        make();
        const auto start = Clock::now();
        EXPECT_LE(run_program(run.args, env(), run.keys).status, 1);
        takes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
    std::mt19937 random(24);
    int strays = 0, leaks = 0;
    for (int k = 0; k < kills; ++k) {
        const size_t which = size_t(k) % 3;
        SCOPED_TRACE("kill " + std::to_string(k) + " of " + runs[which].args[0]);
        make();
        {
            Background run(runs[which].args, env());
            run.type(runs[which].keys);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<int64_t>(0, takes[which].count() * 6 / 5)(random)));
            // Every other one hangs up first, as a closed terminal does.
            if (k % 2) {
                run.send(SIGHUP);
                run.finish();
            }
        }   // killed (SIGKILL) and reaped
        std::vector<pid_t> left;
        for (int wait = 0; wait < 200; ++wait) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left = children_named("qemu-nbd");
            if (left.empty()) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        strays += int(!left.empty());
        EXPECT_TRUE(left.empty()) << "a qemu-nbd outlived korvelt";
        for (pid_t p : left) ::kill(p, SIGKILL);
        const ToolResult check = run_tool({"qemu-img", "check", "-q", "-f", "qcow2", qcow2});
        EXPECT_EQ(check.err.find("lock"), std::string::npos) << check.err;
        // A kill in the middle of an allocation may leak clusters (3); nothing worse.
        EXPECT_TRUE(check.status == 0 || check.status == 3) << check.status << check.out << check.err;
        leaks += check.status == 3;
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::printf("%d kills: %d servers left, %d images with leaked clusters\n", kills, strays, leaks);
}

// While an overlay is open its base is held as a reader holds an image:
// neither QEMU nor another run may write it.
TEST_F(OnQcow2, ABaseIsHeldWhileItsOverlayIsOpen) {
    const std::string base = dir.file("base.img"), top = dir.file("top.qcow2");
    write_bytes(base, raw);
    run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", "base.img", top});
    Background reader({"-r"}, with(disk.env(), {{"KORVELT_HD0", top}}));
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.wait_for(MBR_QUESTION));
    const ToolResult qemu = run_tool({"qemu-io", "-f", "raw", "-c", "write -P 0x55 0 512", base});
    EXPECT_NE(qemu.status, 0);
    EXPECT_NE(qemu.err.find("Failed to get \"write\" lock"), std::string::npos) << qemu.err;
    const RunResult other =
        run_program({"-r"}, with(disk.env(), {{"KORVELT_HD0", base}, {"KORVELT_LOCK_WAIT", "200"}}), "y");
    EXPECT_NE(
        other.err.find("korvelt: KORVELT_HD0: cannot write '" + base + "': in use by another process\n"),
        std::string::npos)
        << other.err;
    EXPECT_EQ(other.status, 1);
    reader.type("nn");
    EXPECT_EQ(reader.finish().status, 0);
    EXPECT_TRUE(read_bytes(base) == raw);
}

}   // namespace
