// SPDX-License-Identifier: MIT
// Room host: what comes from the Linux host. The terminal and the standard
// streams (here), the console, host-directory drives. It calls dos (8.3
// names and the clock, for host drives), interfaces and common.
//
// The host terminal behind standard input, and the standard streams.
#pragma once

#include <termios.h>

namespace pc {

// Standard output unbuffered on a terminal and fully buffered otherwise;
// the error stream unbuffered. Call before anything is written.
void set_up_streams();

// Writes out what standard output holds; done before every wait for a key.
void flush_output();

// At the end of a run: flushes standard output and tells whether every
// write and flush of both streams succeeded. When standard output failed
// and the error stream still works, says so there.
bool close_streams();

bool stdin_is_terminal();

// For the whole run on a terminal: no echo and no line editing, signal keys
// still live. A PC shows nothing of a key until a program reads it, and the
// emergency scan's poll sees a key the moment it is typed. Undone by
// restore_terminal and by the fatal signals.
void quiet_terminal();

// Raw mode on standard input: no echo, no line editing, no signal keys, so
// that Ctrl-C arrives as a key.
//
// While the terminal is changed, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE
// and the crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first put it
// back, then end the process as they would have. SIGKILL cannot be caught.
class RawMode {
public:
    RawMode();    // does nothing when standard input is no terminal
    ~RawMode();   // puts the terminal back as it was
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return active_; }

private:
    struct termios outer_ {};   // the mode to go back to
    bool active_ = false;
    bool outermost_ = false;   // the terminal was as at start
};

// Puts the terminal back as it was at start; for exit paths.
void restore_terminal();

}   // namespace pc
