// SPDX-License-Identifier: MIT
// The console: standard output and the error stream, byte for byte.
// Standard output is unbuffered on a terminal and buffered otherwise; the
// error stream is never buffered. Text from a disk or the environment goes
// out only as an argument of con_printf: on a terminal, control characters
// in the arguments show as '?', so that such text cannot command it.
#pragma once

#include <stddef.h>

enum con_stream { CON_OUT = 1, CON_ERR = 2 };

void con_write(int stream, const char* text);
void con_write_bytes(int stream, const void* bytes, size_t count);
void con_printf(int stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
