// SPDX-License-Identifier: MIT
// The program frame: the console conventions (alerts and the common exit)
// and the choice of the drive to protect and of the checksum file's name.
#pragma once

#include <stdint.h>

#include "frame/state.h"
#include "platform/regs.h"

extern const char version_text[];

inline uint8_t running_dos_major() { return reg_lo(running_dos); }

// Writes the usage text to standard output.
void usage();

// Counts one alert; before the first one of a run, a line break and the bell.
void alert();

// The common exit: the start-up DTA back, the pause after alerts, the exit.
[[noreturn]] void quit(int code);

// The drive to protect: the drive argument, else the current drive (DOS 3)
// or the boot drive (DOS 4 and later). 0 = A.
int16_t resolve_drive();

// DOS's fully qualified form of name into out; 0 on success.
int full_path(const char* name, char out[FILE_NAME_SIZE]);

// The checksum file's name: the file argument, else default_file on drive.
const char* choose_check_file(int16_t drive);

// The name that choose_check_file settled, without setting it again.
const char* chosen_check_file();

inline char drive_letter(int16_t drive) { return (char)('A' + (uint8_t)drive); }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }
inline char to_upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }
