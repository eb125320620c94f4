// The live state of the protected drive collected into current_rec.
#pragma once

#include <stdint.h>

// Makes find_buf the DTA and starts a search; 0 when something was found.
int find_first(const char* path, uint16_t attrib);

// Fills current_rec from the live system; mode 't' also sums the contents
// of the four files. Ends the run on any failure.
void collect_snapshot(char mode);

// The first place in the first `length` bytes of buffer where the bytes of
// the NUL-terminated pattern stand, or none (a null pointer).
const uint8_t* find_bytes(const uint8_t* buffer, const char* pattern, int16_t length);
