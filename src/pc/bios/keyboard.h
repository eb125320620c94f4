// SPDX-License-Identifier: MIT
// The keyboard (INT 16h) from the terminal or from standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/regs.h"

namespace pc {

// The PC key code (scan code high, character low) that a US keyboard
// gives for a character byte. Never 0: that code means end of input.
uint16_t key_code_for_byte(uint8_t byte);

// The key code of a terminal escape sequence, ESC included ("\x1b[A" is
// Up, 4800h); 0 for a sequence no key is known to send.
uint16_t key_code_for_sequence(std::string_view sequence);

class Keyboard {
public:
    void int16(cpu_regs& r);   // functions 00h and 01h

private:
    uint16_t wait_key();
    std::optional<uint16_t> peek_key();
    std::optional<uint16_t> read_terminal_key(bool wait);
    int next_byte(int timeout_ms);

    std::optional<uint16_t> waiting_;      // a key peeked at, still in the buffer
    std::optional<uint8_t> pushed_back_;   // a byte read past a lone ESC
    bool input_ended_ = false;
};

}   // namespace pc
