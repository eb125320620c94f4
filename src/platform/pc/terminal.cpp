#include "platform/pc/terminal.h"

#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace pc {

namespace {

constexpr std::array<int, 4> fatal_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler, hence plain globals.
struct termios saved_attrs;
volatile sig_atomic_t raw_on = 0;
std::array<struct sigaction, fatal_signals.size()> saved_actions;

void on_fatal_signal(int sig) {
    if (raw_on) tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
    raw_on = 0;
    // Die of the signal itself, so that the parent sees what killed us.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void catch_fatal_signals() {
    for (size_t i = 0; i < fatal_signals.size(); ++i) {
        sigaction(fatal_signals[i], nullptr, &saved_actions[i]);
        // A signal the process was told to ignore stays ignored.
        if (saved_actions[i].sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int s : fatal_signals) sigaddset(&action.sa_mask, s);
        sigaction(fatal_signals[i], &action, nullptr);
    }
}

void release_fatal_signals() {
    for (size_t i = 0; i < fatal_signals.size(); ++i)
        sigaction(fatal_signals[i], &saved_actions[i], nullptr);
}

}  // namespace

void set_up_streams() {
    setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, BUFSIZ);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

RawMode::RawMode() {
    if (raw_on) return;   // an outer RawMode owns it
    struct termios attrs;
    if (tcgetattr(STDIN_FILENO, &attrs) != 0) return;
    saved_attrs = attrs;
    attrs.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    attrs.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    // The handlers go in before the change, so no moment is left in which
    // a signal could leave the terminal raw.
    catch_fatal_signals();
    raw_on = 1;
    // TCSANOW, not TCSAFLUSH: keys typed ahead are kept.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &attrs) != 0) {
        raw_on = 0;
        release_fatal_signals();
        return;
    }
    active_ = true;
}

RawMode::~RawMode() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
    raw_on = 0;
    release_fatal_signals();
}

void restore_terminal() {
    if (!raw_on) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
    raw_on = 0;
    release_fatal_signals();
}

}  // namespace pc
