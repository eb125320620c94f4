// SPDX-License-Identifier: MIT
// Lines the machine itself writes on the error stream ("korvelt: ..."),
// and how text from a disk or the environment is shown on a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace pc {

// A control character (00h-1Fh, 7Fh) inside such text would be a command
// to the terminal, as an escape sequence in a volume label is: it shows as
// '?', as ls shows it. On a pipe or a file the bytes stay as they are.
inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
void show_safely(std::string& text, std::FILE* stream);

// "korvelt: " and `line` on the error stream, shown safely.
void report(std::string line);

}   // namespace pc
