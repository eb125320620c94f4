// SPDX-License-Identifier: MIT
#include "pc/bios/keyboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pc/board/machine.h"
#include "pc/host/terminal.h"
#include "platform/bios.h"
#include "platform/dos.h"

namespace {

struct Answer {
    uint16_t ax;
    bool zero;
};

Answer call(pc::Keyboard& keyboard, uint8_t function) {
    cpu_regs r{};
    r.ax = reg_pair(function, 0);
    keyboard.int16(r);
    return {r.ax, r.zero};
}

uint16_t wait_key(pc::Keyboard& keyboard) { return call(keyboard, 0x00).ax; }

TEST(KeyCodes, BytesAsAUsKeyboardGivesThem) {
    const std::pair<uint8_t, uint16_t> cases[] = {
        {'y', 0x1579},  {'Y', 0x1559},  {'n', 0x316E},  {'N', 0x314E},  {'a', 0x1E61},
        {'z', 0x2C7A},  {'1', 0x0231},  {'0', 0x0B30},  {'!', 0x0221},  {')', 0x0B29},
        {'/', 0x352F},  {'?', 0x353F},  {'\\', 0x2B5C}, {'`', 0x2960},  {'"', 0x2822},
        {' ', 0x3920},  {'\r', 0x1C0D}, {'\n', 0x1C0A}, {0x1B, 0x011B}, {0x03, 0x2E03},
        {0x08, 0x0E08}, {0x7F, 0x0E08}, {'\t', 0x0F09}, {0x00, 0x0300}, {0xE9, 0x00E9},
    };
    for (auto [byte, code] : cases) EXPECT_EQ(pc::key_code_for_byte(byte), code) << (int)byte;
}

TEST(KeyCodes, EveryByteIsAKeyAndNoneReadsAsEndOfInput) {
    for (int b = 0; b < 256; ++b) EXPECT_NE(pc::key_code_for_byte((uint8_t)b), 0) << b;
    for (int c = 0x20; c < 0x7F; ++c) {
        uint16_t code = pc::key_code_for_byte((uint8_t)c);
        EXPECT_EQ(reg_lo(code), c);
        EXPECT_NE(reg_hi(code), 0) << "no scan code for '" << (char)c << "'";
    }
}

TEST(KeyCodes, EscapeSequences) {
    const std::pair<const char*, uint16_t> cases[] = {
        {"\x1b[A", 0x4800},   {"\x1bOA", 0x4800},    {"\x1b[1;5A", 0x4800}, {"\x1b[D", 0x4B00},
        {"\x1b[3~", 0x5300},  {"\x1b[3;2~", 0x5300}, {"\x1bOP", 0x3B00},    {"\x1b[[A", 0x3B00},
        {"\x1b[24~", 0x8600}, {"\x1b[99~", 0},       {"\x1b[", 0},          {"[A", 0},
    };
    for (auto [seq, code] : cases) EXPECT_EQ(pc::key_code_for_sequence(seq), code) << seq + 1;
}

// Standard input replaced by a pipe holding `bytes`, for one test.
class PipedStdin {
public:
    explicit PipedStdin(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~PipedStdin() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// Line ends only separate the answers: "yes |" gives one 'y' a question.
TEST(PipedKeyboard, BytesAreKeysTypedAheadLineEndsSeparateThemThenZeroForEver) {
    PipedStdin in("yes\nN\r\n\r\x1b[A\n");
    pc::Keyboard keyboard;
    // Keys are in the pipe, yet a peek sees none.
    Answer peek = call(keyboard, 0x01);
    EXPECT_TRUE(peek.zero);
    EXPECT_EQ(peek.ax, 0);
    // An escape sequence from a pipe is bytes, each its own key.
    for (uint16_t code : {0x1579, 0x1265, 0x1F73, 0x314E, 0x011B, 0x1A5B, 0x1E41})
        EXPECT_EQ(wait_key(keyboard), code);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wait_key(keyboard), 0);
    EXPECT_TRUE(call(keyboard, 0x01).zero);
}

// An empty machine, booted as the process does it.
void boot_empty_machine() {
    pc::reset_machine();
    pc::Config config;
    char* no_settings[] = {nullptr};
    ASSERT_FALSE(pc::parse_config(no_settings, "keyboard_test", config));
    auto error = pc::boot_machine(config);
    ASSERT_FALSE(error) << *error;
}

TEST(BiosKeyboard, KeysReachTheProgramThroughTheVectorTable) {
    PipedStdin in("y");
    boot_empty_machine();
    EXPECT_STREQ(dos_get_vector(INT_KEYBOARD).name, "BIOS keyboard");
    EXPECT_STREQ(dos_get_vector(INT_DISK).name, "BIOS disk");
    EXPECT_STREQ(dos_get_vector(INT_ABS_READ).name, "DOS absolute read");
    uint16_t key = 0xFFFF;
    EXPECT_EQ(bios_key_peek(&key), 0);
    EXPECT_EQ(bios_key_wait(), 0x1579);
    EXPECT_EQ(bios_key_wait(), 0);
    pc::reset_machine();
}

// What a keyboard handler sees of slot 1Bh while it runs.
struct BreakSeen {
    int_vector vector;
    cpu_regs after_break;
} break_seen;

void program_break_handler(cpu_regs& r) { r.ax = 0xBAD; }

void keyboard_looking_at_break(cpu_regs& r) {
    break_seen.vector = dos_get_vector(INT_CTRL_BREAK);
    cpu_regs b{};
    b.ax = 0x1234;
    cpu_int(INT_CTRL_BREAK, b);
    break_seen.after_break = b;
    r.zero = false;
    r.ax = reg_hi(r.ax) == 0x00 ? 0x2E03 : 0x011B;
}

TEST(BiosKeyboard, CtrlBreakReturnsAtOnceForTheDurationOfEachCall) {
    boot_empty_machine();
    const int_vector program_break{program_break_handler, "program's break handler"};
    dos_set_vector(INT_CTRL_BREAK, program_break);
    dos_set_vector(INT_KEYBOARD, {keyboard_looking_at_break, "keyboard spy"});
    uint16_t key = 0;
    for (int peek = 0; peek < 2; ++peek) {
        break_seen = {};
        if (peek) {
            EXPECT_EQ(bios_key_peek(&key), 1);
            EXPECT_EQ(key, 0x011B);
        } else {
            EXPECT_EQ(bios_key_wait(), 0x2E03);
        }
        EXPECT_FALSE(same_vector(break_seen.vector, program_break));
        // Returns at once: registers as they were, no carry.
        EXPECT_EQ(break_seen.after_break.ax, 0x1234);
        EXPECT_FALSE(break_seen.after_break.carry);
        EXPECT_TRUE(same_vector(dos_get_vector(INT_CTRL_BREAK), program_break));
    }
    pc::reset_machine();
}

// A child process whose standard input is the slave side of a pty; the
// test types on the master side and reads the child's answers from a pipe.
class PtyKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &original_), 0);
        ASSERT_TRUE(original_.c_lflag & ECHO);
        ASSERT_EQ(pipe(answers_), 0);
    }

    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(master_);
        close(slave_);
        close(answers_[0]);
    }

    void start(const std::function<void(pc::Keyboard&)>& body) {
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            // As in an interactive shell, whatever the test runner ignores.
            for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
            dup2(slave_, STDIN_FILENO);
            close(master_);
            close(answers_[0]);
            pc::Keyboard keyboard;
            body(keyboard);
            _exit(0);
        }
        close(answers_[1]);
    }

    // In the child.
    void answer(uint16_t value) {
        if (write(answers_[1], &value, sizeof value) != sizeof value) _exit(3);
    }
    void answer(Answer a) {
        answer(a.ax);
        answer((uint16_t)a.zero);
    }

    uint16_t next_answer() {
        struct pollfd p = {answers_[0], POLLIN, 0};
        uint16_t value = 0xDEAD;
        if (poll(&p, 1, 5000) == 1 && read(answers_[0], &value, sizeof value) == sizeof value) return value;
        ADD_FAILURE() << "no answer from the child";
        return value;
    }

    termios slave_attrs() {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

    // Keys typed before raw mode would be echoed and held for a line.
    void wait_until_raw() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (slave_attrs().c_lflag & ECHO) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "terminal never went raw";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        termios raw = slave_attrs();
        EXPECT_FALSE(raw.c_lflag & (ICANON | ISIG));
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
    }

    int child_status() {
        int status = 0;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
        child_ = -1;
        return status;
    }

    void expect_attrs_restored() {
        termios now = slave_attrs();
        EXPECT_EQ(now.c_iflag, original_.c_iflag);
        EXPECT_EQ(now.c_oflag, original_.c_oflag);
        EXPECT_EQ(now.c_cflag, original_.c_cflag);
        EXPECT_EQ(now.c_lflag, original_.c_lflag);
        EXPECT_EQ(memcmp(now.c_cc, original_.c_cc, sizeof now.c_cc), 0);
    }

    int master_ = -1, slave_ = -1;
    int answers_[2] = {-1, -1};
    pid_t child_ = -1;
    termios original_{};
};

TEST_F(PtyKeyboard, KeysAreReadRawWithoutEchoAndCtrlCIsAKey) {
    const std::pair<const char*, uint16_t> keys[] = {
        {"a", 0x1E61}, {"\x03", 0x2E03}, {"\x1b", 0x011B}, {"\x1b[A", 0x4800}, {"\r", 0x1C0D}};
    start([&](pc::Keyboard& keyboard) {
        for (size_t i = 0; i < std::size(keys); ++i) answer(wait_key(keyboard));
    });
    for (auto [bytes, code] : keys) {
        wait_until_raw();
        type(bytes);
        EXPECT_EQ(next_answer(), code) << bytes;
    }
    int status = child_status();
    ASSERT_TRUE(WIFEXITED(status)) << "Ctrl-C ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "keys were echoed";
    expect_attrs_restored();
}

TEST_F(PtyKeyboard, PeekLeavesTheKeyForTheWait) {
    start([&](pc::Keyboard& keyboard) {
        pc::RawMode raw;   // held across the calls, so no key is typed outside it
        answer(call(keyboard, 0x01));
        Answer peek{};
        for (int i = 0; i < 500 && (peek = call(keyboard, 0x01)).zero; ++i) usleep(10000);
        answer(peek);
        answer(call(keyboard, 0x01));
        answer(wait_key(keyboard));
        answer(call(keyboard, 0x01));
    });
    auto expect_peek = [&](uint16_t ax, bool zero) {
        EXPECT_EQ(next_answer(), ax);
        EXPECT_EQ(next_answer(), zero);
    };
    expect_peek(0, true);
    wait_until_raw();
    type("y");
    expect_peek(0x1579, false);
    expect_peek(0x1579, false);
    EXPECT_EQ(next_answer(), 0x1579);
    expect_peek(0, true);
    EXPECT_TRUE(WIFEXITED(child_status()));
    expect_attrs_restored();
}

TEST_F(PtyKeyboard, SignalWhileWaitingRestoresTheTerminalAndStillKills) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        start([&](pc::Keyboard& keyboard) { answer(wait_key(keyboard)); });
        wait_until_raw();
        kill(child_, sig);
        int status = child_status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
        expect_attrs_restored();
        close(answers_[0]);
        ASSERT_EQ(pipe(answers_), 0);
    }
}

}   // namespace
