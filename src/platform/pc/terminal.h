// The host terminal behind standard input, and the standard streams.
#pragma once

namespace pc {

// Standard output unbuffered on a terminal and fully buffered otherwise;
// the error stream unbuffered. Call before anything is written.
void set_up_streams();

bool stdin_is_terminal();

// Raw mode on standard input: no echo, no line editing, no signal keys, so
// that Ctrl-C arrives as a key. While it is on, SIGINT, SIGTERM, SIGHUP and
// SIGQUIT first put the terminal back and then take their default action.
class RawMode {
public:
    RawMode();    // does nothing when standard input is no terminal
    ~RawMode();   // puts the terminal back as it was
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
};

// Puts the terminal back if raw mode is on; for exit paths.
void restore_terminal();

}  // namespace pc
