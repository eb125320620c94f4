// SPDX-License-Identifier: MIT
// KEYS TEXT: puts one key for each character of TEXT into the BIOS
// keyboard buffer (INT 16h 05h), for a program started after it to read.
// '^' stands for Esc, '.' for Enter.
#include <string.h>

#include "platform/pc_constants.h"
#include "platform/program.h"
#include "platform/regs.h"

namespace {

enum : uint8_t { KEY_STORE = 0x05 };

// The scan codes of the letter keys, a to z.
const uint8_t LETTER_SCAN[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

uint16_t key_code(char c) {
    if (c == '^') return 0x011B;
    if (c == '.') return 0x1C0D;
    if (c >= 'a' && c <= 'z') return (uint16_t)(LETTER_SCAN[c - 'a'] << 8 | (uint8_t)c);
    if (c >= 'A' && c <= 'Z') return (uint16_t)(LETTER_SCAN[c - 'A'] << 8 | (uint8_t)c);
    return (uint8_t)c;
}

}   // namespace

namespace korvelt {

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* p = argv[i]; *p; ++p) {
            cpu_regs r;
            memset(&r, 0, sizeof r);
            r.ax = reg_pair(KEY_STORE, 0);
            r.cx = key_code(*p);
            cpu_int(INT_KEYBOARD, r);
            if (reg_lo(r.ax) != 0) return 1;   // the buffer is full
        }
    return 0;
}

}   // namespace korvelt
