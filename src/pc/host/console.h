// SPDX-License-Identifier: MIT
// The standard streams, which the program's console (platform/console.h,
// defined in console.cpp) writes: set up before anything is written,
// flushed before every wait for a key, closed at the end of a run.
#pragma once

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

}   // namespace pc
