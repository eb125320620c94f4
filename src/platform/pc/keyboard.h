// The keyboard (INT 16h) from the terminal or from standard input.
#pragma once

#include <cstdint>

#include "platform/regs.h"

namespace pc {

class Keyboard {
public:
    void int16(cpu_regs& r);   // functions 00h and 01h
};

}  // namespace pc
