// SPDX-License-Identifier: MIT
// Runs that do not end as planned: an install killed right after any one of
// its disk writes, and a run stopped by a signal while it waits for a key or
// by a closed pipe on its standard output, which leaves the terminal as it
// found it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/exec_args.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

constexpr int KILLED = 128 + SIGKILL;

// What fsck.fat -n says of a volume beyond lost clusters and a wrong free
// count, once for each FAT copy made the only one: a run killed between
// the writes of two copies leaves them different, and whichever copy a
// checker trusts must describe a sound volume.
std::string damage(const Volume& v) {
    std::vector<uint8_t> image = read_bytes(v.image);
    std::vector<uint8_t> volume(image.begin() + long(v.offset * 512), image.end());
    const size_t fat_start = size_t(volume[14] | volume[15] << 8) * 512;
    const size_t fat_bytes = size_t(volume[22] | volume[23] << 8) * 512;
    const unsigned copies = volume[16];
    std::string found;
    TempDir dir;
    for (unsigned trusted = 0; trusted < copies; ++trusted) {
        std::vector<uint8_t> one = volume;
        for (unsigned c = 0; c < copies; ++c)
            std::copy_n(volume.begin() + long(fat_start + trusted * fat_bytes), fat_bytes,
                        one.begin() + long(fat_start + c * fat_bytes));
        write_bytes(dir.file("volume"), one);
        ToolResult r = run_tool({"fsck.fat", "-n", dir.file("volume")});
        std::istringstream lines(r.out + r.err);
        for (std::string line; std::getline(lines, line);) {
            const bool expected =
                line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                line.rfind(dir.file("volume") + ":", 0) == 0 || line.rfind("Reclaimed ", 0) == 0 ||
                line.rfind("Free cluster summary", 0) == 0 || line == "Leaving filesystem unchanged.";
            if (!expected) found += "FAT " + std::to_string(trusted + 1) + ": " + line + "\n";
        }
        if (r.status != 0 && r.status != 1) found += "fsck.fat failed: " + r.err;
    }
    return found;
}

class KilledInstall : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
    }

    std::vector<uint8_t> checksum_file() {
        ToolResult r =
            run_tool({"mcopy", "-n", "-i", disk.volume.mtools_image(), "::/KORVELT.DAT", dir.file("copy")});
        return r.status == 0 ? read_bytes(dir.file("copy")) : std::vector<uint8_t>{};
    }

    // Kills the install after its 1st, 2nd, ... write until one completes.
    // Each time, the checksum file is the one from before or, once the new
    // entry is on the disk, the new one whole; the volume lost at most
    // clusters.
    void kill_after_each_write(const Env& env) {
        const std::vector<uint8_t> start = read_bytes(disk.image);
        const std::vector<uint8_t> before = checksum_file();
        ASSERT_EQ(run_program({"-i"}, env, "y").status, 0);
        const std::vector<uint8_t> after = checksum_file();
        ASSERT_EQ(after.size(), 1536u);
        ASSERT_NE(after, before);

        bool kept_old = false;
        int n = 1;
        for (;; ++n) {
            SCOPED_TRACE("killed after write " + std::to_string(n));
            ASSERT_LT(n, 50) << "the install never completed";
            write_bytes(disk.image, start);
            RunResult r = run_program(
                {"-i"}, with(env, {{"KORVELT_FAULTS", "kill-after-write:" + std::to_string(n)}}), "y");
            const std::vector<uint8_t> file = checksum_file();
            EXPECT_TRUE(file == before || file == after) << "a checksum file of " << file.size() << " bytes";
            EXPECT_EQ(damage(disk.volume), "");
            if (r.status == 0) break;
            EXPECT_EQ(r.status, KILLED);
            EXPECT_EQ(r.out, "");
            kept_old = kept_old || file == before;
            if (file == after) {
                EXPECT_EQ(run_program({"-t"}, disk.env()).status, 0);
            }
        }
        EXPECT_TRUE(kept_old);
        EXPECT_GT(n, 2) << "the install wrote less than a file takes";
    }

    TempDir dir;
    SystemDisk disk;
};

TEST_F(KilledInstall, ReplacingAChecksumFile) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    kill_after_each_write(with(disk.env(), {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}));
}

TEST_F(KilledInstall, FirstChecksumFile) { kill_after_each_write(disk.env()); }

// The terminal the program runs on, read from the master side of its pty.
struct Terminal {
    int master = -1;
    pid_t pid = -1;
    std::string output;

    // Starts korvelt on a new pty, recording the terminal's settings before
    // the program can change them. With `out` its standard output is that
    // descriptor instead. A crash leaves no core file.
    Terminal(const std::vector<std::string>& args, const Env& env, termios& before, int out = -1) {
        ExecArgs exec(args, env);
        int go[2];
        if (pipe(go) != 0) return;
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            char c;
            close(go[1]);
            if (out >= 0) dup2(out, STDOUT_FILENO);
            // As a shell starts it: the test ignores SIGPIPE for itself.
            signal(SIGPIPE, SIG_DFL);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (read(go[0], &c, 1) == 1) execve(exec.path(), exec.argv(), exec.envp());
            _exit(127);
        }
        close(go[0]);
        if (pid > 0) tcgetattr(master, &before);
        if (write(go[1], "g", 1) != 1) ADD_FAILURE() << "the child did not start";
        close(go[1]);
    }
    ~Terminal() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }

    // Waits, for 20 seconds at most, until `text` was written and the
    // program is waiting for a key: the terminal is then raw, signals off.
    bool wait_for_key_wait(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buffer[512];
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) output.append(buffer, size_t(n));
            }
            termios now{};
            if (output.find(text) != std::string::npos && tcgetattr(master, &now) == 0 &&
                !(now.c_lflag & ISIG))
                return true;
        }
        return false;
    }

    // All the program wrote to the terminal, once it has ended.
    std::string rest_of_output() {
        char buffer[512];
        for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, size_t(n));
        }
        return output;
    }
};

// Killed by `sig`, as without the program's handler. A sanitized build's
// own handler of the crash signals reports them and ends the run its way.
bool dies_of(int status, int sig) {
#if defined(__SANITIZE_ADDRESS__)
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)
        return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(SignalWhileWaitingForAKey, TerminalIsLeftAsItWasFound) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk disk = make_hard_disk(dir.file("hd.img"));
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    SystemDisk changed = make_hard_disk(dir.file("changed.img"));
    ASSERT_EQ(run_program({"-i"}, changed.env()).status, 0);
    flip_byte(changed.image, 63, 0x100);
    struct Wait {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string text;
    } waits[] = {
        {"overwrite question", {"-i"}, disk.env(), "Overwrite existing file C:\\KORVELT.DAT?  y/n > "},
        {"repair question", {"-r"}, disk.env(), "(hard disk 0)?  y/n > "},
        {"emergency question", {"-e"}, disk.env(), "Put master boot record back in place?  y/n > "},
        {"closing pause", {"-t"}, changed.env(), "Press any key to continue ... "},
    };
    for (const Wait& w : waits) {
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            SCOPED_TRACE(std::string(w.what) + ", " + strsignal(sig));
            termios before{}, after{};
            Terminal t(w.args, w.env, before);
            ASSERT_GT(t.pid, 0);
            ASSERT_TRUE(t.wait_for_key_wait(w.text)) << t.output;
            ASSERT_EQ(kill(t.pid, sig), 0);
            int status = 0;
            ASSERT_EQ(waitpid(t.pid, &status, 0), t.pid);
            EXPECT_TRUE(dies_of(status, sig)) << "status " << status;
            ASSERT_EQ(tcgetattr(t.master, &after), 0);
            EXPECT_TRUE(same_settings(before, after));
        }
    }
}

// korvelt -e | true and korvelt -t | true: the reader of standard output is
// gone before the program starts. Standard output is written out before the
// error stream's first text (the first question of -e, its terminal quiet
// since the start) or at the exit (the verdict of -t, after the terminal is
// put back); that write raises SIGPIPE, and nothing reaches the terminal.
TEST(SignalWhileWaitingForAKey, ClosedPipeOnStandardOutputLeavesTheTerminalAsItWas) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk disk = make_hard_disk(dir.file("hd.img"));
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    signal(SIGPIPE, SIG_IGN);
    for (const char* option : {"-e", "-t"}) {
        SCOPED_TRACE(option);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);
        termios before{}, after{};
        Terminal t({option}, disk.env(), before, out[1]);
        close(out[1]);
        ASSERT_GT(t.pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(t.pid, &status, 0), t.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
        EXPECT_EQ(t.rest_of_output(), "");
        ASSERT_EQ(tcgetattr(t.master, &after), 0);
        EXPECT_TRUE(same_settings(before, after));
    }
}

}   // namespace
