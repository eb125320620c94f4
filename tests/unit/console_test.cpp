// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "pc/host/terminal.h"

namespace {

// Bytes that are there now, without waiting for more.
std::string available(int fd, int timeout_ms = 0) {
    std::string bytes;
    char buffer[256];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, (size_t)n);
        timeout_ms = 0;
    }
    return bytes;
}

// A child that writes through the console with standard output on out_fd
// and the error stream on a pipe, then stops until released; what has
// arrived by then is what was not held in a buffer.
class ConsoleChild {
public:
    // With `same_fd`, the error stream goes to out_fd too, as 2>&1 puts it.
    ConsoleChild(int out_fd, const std::function<void()>& writes, bool same_fd = false) {
        int ready[2], release[2];
        EXPECT_EQ(pipe(err_), 0);
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_fd, STDOUT_FILENO);
            dup2(same_fd ? out_fd : err_[1], STDERR_FILENO);
            pc::set_up_streams();
            writes();
            char c = 'w';
            if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(3);
            fflush(stdout);   // as the process exit does
            _exit(0);
        }
        close(err_[1]);
        close(ready[1]);
        close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
        char c;
        EXPECT_EQ(read(ready_, &c, 1), 1);
    }

    int err() const { return err_[0]; }

    void finish() {
        char c = 'g';
        EXPECT_EQ(write(release_, &c, 1), 1);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    ~ConsoleChild() {
        close(err_[0]);
        close(ready_);
        close(release_);
    }

private:
    pid_t pid_;
    int err_[2];
    int ready_, release_;
};

void write_sample() {
    con_write(CON_ERR, "\n\a!! alert\n\a");
    con_write(CON_OUT, "line\n");
    con_printf(CON_OUT, "KORVELT %s: %d%%\n", "test", 42);
    con_write_bytes(CON_OUT, "\0\xff\r\n", 4);
}

const std::string SAMPLE_OUT = std::string("line\nKORVELT test: 42%\n") + std::string("\0\xff\r\n", 4);

TEST(Console, RedirectedStandardOutputIsBufferedAndExact) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ConsoleChild child(out[1], write_sample);
    close(out[1]);
    EXPECT_EQ(available(child.err()), "\n\a!! alert\n\a") << "the error stream is unbuffered";
    EXPECT_EQ(available(out[0]), "") << "standard output to a pipe is buffered";
    child.finish();
    EXPECT_EQ(available(out[0], 1000), SAMPLE_OUT);
    close(out[0]);
}

// Both streams in one pipe show the order of events: what standard output
// holds goes out before the error stream's next text.
TEST(Console, BothStreamsInOnePipeKeepTheOrderOfEvents) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ConsoleChild child(
        out[1],
        [] {
            con_write(CON_OUT, "banner\n");
            con_write(CON_OUT, ".");
            con_write(CON_ERR, "question? ");
            con_write(CON_OUT, "result\n");
        },
        true);
    close(out[1]);
    EXPECT_EQ(available(out[0]), "banner\n.question? ");
    child.finish();
    EXPECT_EQ(available(out[0], 1000), "result\n");
    close(out[0]);
}

TEST(Console, StandardOutputOnATerminalIsUnbuffered) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);   // no CR added before LF: the bytes as written
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    {
        ConsoleChild child(slave, [] { con_write(CON_OUT, "."); });
        EXPECT_EQ(available(master, 1000), ".");
        child.finish();
    }
    close(master);
    close(slave);
}

// Text from a disk or the environment arrives as arguments. On a terminal
// their control characters show as '?', the format's own line ends and
// bell stay; on a pipe every byte is as written.
TEST(Console, ArgumentsCannotCommandATerminal) {
    auto hostile = [] {
        con_printf(CON_OUT, "!! %s|%-6s|%c|%u %lu %d%%\n\a", "\x1b[2J\x1b]0;x\x07", "a\tb", '\x7f', 7u, 8ul,
                   -3);
    };
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    {
        ConsoleChild child(out[1], hostile);
        close(out[1]);
        child.finish();
    }
    EXPECT_EQ(available(out[0], 1000), "!! \x1b[2J\x1b]0;x\x07|a\tb   |\x7f|7 8 -3%\n\a");
    close(out[0]);

    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    {
        ConsoleChild child(slave, hostile);
        EXPECT_EQ(available(master, 1000), "!! ?[2J?]0;x?|a?b   |?|7 8 -3%\n\a");
        child.finish();
    }
    close(master);
    close(slave);
}

}   // namespace
