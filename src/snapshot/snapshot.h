// SPDX-License-Identifier: MIT
// The live state of the protected drive collected into current_rec.
#pragma once

#include <stdint.h>

// Makes find_buf the DTA and starts a search; 0 when something was found.
int find_first(const char* path, uint16_t attrib);

// What ended a snapshot early: its alert, which takes one argument, a text
// or else a number (a drive letter or a count). No format: the snapshot is
// complete.
struct snapshot_stop {
    const char* format;
    const char* text;
    unsigned number;
};

// Fills current_rec from the live system; mode 't' also sums the contents
// of the four files. Stops at the first failure and tells which.
snapshot_stop gather_snapshot(char mode);

// The alert of a stop and the end of the run; nothing for a complete snapshot.
void end_on_stop(const snapshot_stop& stop);

// gather_snapshot, ending the run on any failure.
void collect_snapshot(char mode);

// The first place in the first `length` bytes of buffer where the bytes of
// the NUL-terminated pattern stand, or none (a null pointer).
const uint8_t* find_bytes(const uint8_t* buffer, const char* pattern, int16_t length);
