// SPDX-License-Identifier: MIT
#include "pc/bios/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>

#include "pc/host/console.h"
#include "pc/host/terminal.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// Long enough for the rest of a sequence to arrive over a slow line, short
// enough that a lone Esc feels immediate.
constexpr int SEQUENCE_TIMEOUT_MS = 100;

constexpr uint8_t ESC = 0x1B;

constexpr int NO_BYTE = -1;     // nothing within the timeout
constexpr int INPUT_END = -2;   // end of input or a read error

constexpr uint16_t key(uint8_t scan, uint8_t character) { return (uint16_t)((scan << 8) | character); }

struct Row {
    uint8_t first_scan;
    const char* plain;
    const char* shifted;
};

// The US layout, row by row from the scan code of its first key.
constexpr Row ROWS[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", " "},
};

constexpr std::array<uint16_t, 128> make_ascii_table() {
    std::array<uint16_t, 128> table{};
    for (const Row& row : ROWS) {
        for (int i = 0; row.plain[i]; ++i) {
            table[(uint8_t)row.plain[i]] = key((uint8_t)(row.first_scan + i), (uint8_t)row.plain[i]);
            table[(uint8_t)row.shifted[i]] = key((uint8_t)(row.first_scan + i), (uint8_t)row.shifted[i]);
        }
    }
    // Ctrl with a letter gives the letter's scan code and the control code.
    for (int c = 1; c <= 26; ++c) table[c] = key((uint8_t)(table['a' + c - 1] >> 8), (uint8_t)c);
    table[0x00] = key(0x03, 0x00);   // Ctrl-@
    table[0x08] = key(0x0E, 0x08);   // Backspace
    table[0x09] = key(0x0F, 0x09);   // Tab
    table[0x0A] = key(0x1C, 0x0A);   // Ctrl-Enter
    table[0x0D] = key(0x1C, 0x0D);   // Enter
    table[ESC] = key(0x01, ESC);
    table[0x1C] = key(0x2B, 0x1C);   // Ctrl-Backslash
    table[0x1D] = key(0x1B, 0x1D);   // Ctrl-]
    table[0x1E] = key(0x07, 0x1E);   // Ctrl-^
    table[0x1F] = key(0x0C, 0x1F);   // Ctrl-_
    table[0x7F] = key(0x0E, 0x08);   // what terminals send for Backspace
    return table;
}

constexpr std::array<uint16_t, 128> ASCII_TABLE = make_ascii_table();

struct Sequence {
    const char* text;   // after the ESC
    uint16_t code;
};

constexpr Sequence SEQUENCES[] = {
    {"[A", 0x4800},   {"[B", 0x5000},   {"[C", 0x4D00},   {"[D", 0x4B00},   {"[H", 0x4700},
    {"[F", 0x4F00},   {"[E", 0x4C00},   {"[Z", 0x0F00},   {"OA", 0x4800},   {"OB", 0x5000},
    {"OC", 0x4D00},   {"OD", 0x4B00},   {"OH", 0x4700},   {"OF", 0x4F00},   {"OE", 0x4C00},
    {"OP", 0x3B00},   {"OQ", 0x3C00},   {"OR", 0x3D00},   {"OS", 0x3E00},   {"[1~", 0x4700},
    {"[2~", 0x5200},  {"[3~", 0x5300},  {"[4~", 0x4F00},  {"[5~", 0x4900},  {"[6~", 0x5100},
    {"[7~", 0x4700},  {"[8~", 0x4F00},  {"[11~", 0x3B00}, {"[12~", 0x3C00}, {"[13~", 0x3D00},
    {"[14~", 0x3E00}, {"[15~", 0x3F00}, {"[17~", 0x4000}, {"[18~", 0x4100}, {"[19~", 0x4200},
    {"[20~", 0x4300}, {"[21~", 0x4400}, {"[23~", 0x8500}, {"[24~", 0x8600}, {"[[A", 0x3B00},
    {"[[B", 0x3C00},  {"[[C", 0x3D00},  {"[[D", 0x3E00},  {"[[E", 0x3F00},
};

// A CSI sequence is complete at its final byte; "ESC [ [" (the Linux
// console's F1 to F5) and "ESC O" take exactly one byte more.
bool sequence_complete(const std::string& seq) {
    if (seq.size() < 3) return false;
    if (seq[1] == 'O') return true;
    if (seq[2] == '[') return seq.size() == 4;
    uint8_t last = (uint8_t)seq.back();
    return last >= 0x40 && last <= 0x7E;
}

}   // namespace

uint16_t key_code_for_byte(uint8_t byte) {
    // Bytes above 7Fh come as from Alt and the keypad: no scan code.
    return byte < ASCII_TABLE.size() ? ASCII_TABLE[byte] : key(0x00, byte);
}

uint16_t key_code_for_sequence(std::string_view sequence) {
    if (sequence.size() < 2 || sequence[0] != char(ESC)) return 0;
    std::string rest(sequence.substr(1));
    // Modifiers ("ESC [ 1 ; 5 A" for Ctrl-Up) are dropped: the plain key.
    if (rest.size() > 2 && rest[0] == '[') {
        size_t semicolon = rest.find(';');
        if (semicolon != std::string::npos) {
            std::string params = rest.substr(1, semicolon - 1);
            char final = rest.back();
            if (final != '~' && params == "1") params.clear();
            rest = "[" + params + final;
        }
    }
    for (const Sequence& s : SEQUENCES)
        if (rest == s.text) return s.code;
    return 0;
}

void Keyboard::int16(cpu_regs& r) {
    switch (reg_hi(r.ax)) {
        case KEY_WAIT: r.ax = wait_key(); break;
        case KEY_PEEK:
            if (auto code = peek_key()) {
                r.ax = *code;
                r.zero = false;
            } else {
                r.ax = 0;
                r.zero = true;
            }
            break;
        default:
            // The BIOS leaves the registers of a function it does not know.
            break;
    }
}

uint16_t Keyboard::wait_key() {
    // What the program wrote before it asked is out before the answer comes.
    flush_output();
    if (waiting_) {
        uint16_t code = *waiting_;
        waiting_.reset();
        return code;
    }
    if (input_ended_) return 0;
    if (stdin_is_terminal()) {
        RawMode raw;
        if (auto code = read_terminal_key(true)) return *code;
        return 0;
    }
    // Standard input that is no terminal holds keys typed ahead, one byte
    // each, and its line ends only separate them: "yes |" and one answer a
    // line give each question its own key. Its end reads as the key code 0,
    // on every later wait too: a script never hangs, and no answer at the
    // end of its input is a yes.
    int byte;
    do byte = next_byte(-1);
    while (byte == '\n' || byte == '\r');
    if (byte < 0) return 0;
    return key_code_for_byte((uint8_t)byte);
}

std::optional<uint16_t> Keyboard::peek_key() {
    if (waiting_) return waiting_;
    if (input_ended_) return std::nullopt;
    // Unlike a real keyboard, standard input that is no terminal never has
    // a key waiting: the answers piped in for the questions must not be
    // eaten by a poll of the keyboard between them.
    if (!stdin_is_terminal()) return std::nullopt;
    RawMode raw;
    waiting_ = read_terminal_key(false);
    return waiting_;
}

// One key from the terminal, in raw mode. Without wait, a key only when its
// first byte is there already.
std::optional<uint16_t> Keyboard::read_terminal_key(bool wait) {
    for (;;) {
        int byte;
        if (pushed_back_) {
            byte = *pushed_back_;
            pushed_back_.reset();
        } else {
            byte = next_byte(wait ? -1 : 0);
        }
        if (byte < 0) return std::nullopt;
        if (byte != ESC) return key_code_for_byte((uint8_t)byte);

        int second = next_byte(SEQUENCE_TIMEOUT_MS);
        if (second < 0) return key_code_for_byte(ESC);   // a lone Esc
        if (second != '[' && second != 'O') {
            // Esc, then a key of its own (what Alt sends on many terminals).
            pushed_back_ = (uint8_t)second;
            return key_code_for_byte(ESC);
        }
        std::string seq = {char(ESC), (char)second};
        while (!sequence_complete(seq) && seq.size() < 16) {
            int next = next_byte(SEQUENCE_TIMEOUT_MS);
            if (next < 0) break;
            seq += (char)next;
        }
        if (uint16_t code = key_code_for_sequence(seq)) return code;
        // A key with no PC counterpart is dropped, as if never pressed.
        if (input_ended_) return std::nullopt;
    }
}

// The next byte of standard input within timeout_ms (-1: no limit);
// no_byte when none came in time, input_end at its end.
int Keyboard::next_byte(int timeout_ms) {
    if (input_ended_) return INPUT_END;
    for (;;) {
        if (timeout_ms >= 0) {
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            int ready = poll(&p, 1, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return NO_BYTE;
            // A hangup or an error shows on the read below.
        }
        unsigned char byte;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        input_ended_ = true;
        return INPUT_END;
    }
}

}   // namespace pc
