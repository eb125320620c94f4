// SPDX-License-Identifier: MIT
#include "pc/host/terminal.h"

#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace pc {

namespace {

// The signals that end the process while the terminal is changed: those
// from the keyboard and other processes, a closed pipe, and the crashes.
constexpr std::array<int, 10> FATAL_SIGNALS = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
                                               SIGSEGV, SIGBUS,  SIGFPE, SIGILL,  SIGABRT};

// Read by the signal handler, hence plain globals: the terminal as it was
// before this process changed it, and whether it has.
struct termios saved_attrs;
volatile sig_atomic_t terminal_changed = 0;
std::array<struct sigaction, FATAL_SIGNALS.size()> saved_actions;

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
    terminal_changed = 0;
    // Die of the signal as without this handler, so that the parent (or a
    // handler installed before, such as a sanitizer's) sees what happened.
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i)
        if (FATAL_SIGNALS[i] == sig) sigaction(sig, &saved_actions[i], nullptr);
    // A fault the CPU raised comes again at once when the handler returns.
    if (is_fault(sig) && info && info->si_code > 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void catch_fatal_signals() {
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        sigaction(FATAL_SIGNALS[i], nullptr, &saved_actions[i]);
        // A signal the process was told to ignore stays ignored.
        if (!(saved_actions[i].sa_flags & SA_SIGINFO) && saved_actions[i].sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (int s : FATAL_SIGNALS) sigaddset(&action.sa_mask, s);
        sigaction(FATAL_SIGNALS[i], &action, nullptr);
    }
}

void release_fatal_signals() {
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) sigaction(FATAL_SIGNALS[i], &saved_actions[i], nullptr);
}

}   // namespace

void set_up_streams() {
    setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, BUFSIZ);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

// Takes the terminal from `from` to `to`, catching the fatal signals first
// when this is the process's first change, so that no moment is left in
// which a signal could leave the terminal changed.
bool change_terminal(const struct termios& from, const struct termios& to) {
    bool first = !terminal_changed;
    if (first) {
        saved_attrs = from;
        catch_fatal_signals();
        terminal_changed = 1;
    }
    // TCSANOW, not TCSAFLUSH: keys typed ahead are kept.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &to) == 0) return true;
    if (first) {
        terminal_changed = 0;
        release_fatal_signals();
    }
    return false;
}

void quiet_terminal() {
    struct termios attrs;
    if (terminal_changed || !stdin_is_terminal() || tcgetattr(STDIN_FILENO, &attrs) != 0) return;
    struct termios quiet = attrs;
    quiet.c_lflag &= ~(ECHO | ECHONL | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    change_terminal(attrs, quiet);
}

RawMode::RawMode() {
    if (tcgetattr(STDIN_FILENO, &outer_) != 0) return;
    struct termios attrs = outer_;
    attrs.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    attrs.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    outermost_ = !terminal_changed;
    active_ = change_terminal(outer_, attrs);
}

RawMode::~RawMode() {
    if (!active_) return;
    if (outermost_) {
        restore_terminal();
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &outer_);
}

void restore_terminal() {
    if (!terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
    terminal_changed = 0;
    release_fatal_signals();
}

}   // namespace pc
