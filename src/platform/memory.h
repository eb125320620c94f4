// Memory as a DOS program sees it: allocation from DOS and far pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A segment:offset far pointer as DOS structures store it: offset in the low
// word, segment in the high word.
typedef uint32_t far_ptr;

// The far pointer under which DOS addresses p, and back.
far_ptr far_address(void* p);
void* far_target(far_ptr fp);

// Memory from DOS; nullptr when none is left. Never released before the exit.
void* dos_alloc(size_t bytes);
