// SPDX-License-Identifier: MIT
// Memory as a DOS program sees it: allocation from DOS and far pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A segment:offset far pointer as DOS structures store it: offset in the low
// word, segment in the high word.
typedef uint32_t far_ptr;

// The far pointer under which DOS addresses p, and back.
far_ptr far_address(void* p);
void* far_target(far_ptr fp);

// Memory from DOS; nullptr when none is left. Never released before the exit.
void* dos_alloc(size_t bytes);

// A block from dos_alloc may lie where the program cannot address it: on a
// real DOS, work_buf does not fit beside a .COM in its one segment. DOS and
// the BIOS take such a block's address like any other; the program itself
// reaches its bytes only through these three calls. On the emulated PC
// every block is plain memory, and they are the compiler's own memmove and
// memset.
#ifdef KORVELT_REAL_MODE
// The n bytes at p, to read: p itself where the program addresses it, else
// a copy of them in `copy`.
const void* far_view(const void* p, void* copy, uint16_t n);
// memmove, for blocks anywhere.
void far_copy(void* to, const void* from, uint16_t n);
void far_fill(void* p, uint8_t value, uint16_t n);
#else
inline const void* far_view(const void* p, void*, uint16_t) { return p; }
inline void far_copy(void* to, const void* from, uint16_t n) { __builtin_memmove(to, from, n); }
inline void far_fill(void* p, uint8_t value, uint16_t n) { __builtin_memset(p, value, n); }
#endif
