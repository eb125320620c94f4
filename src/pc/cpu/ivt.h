// SPDX-License-Identifier: MIT
// Room cpu: the CPU side of the machine. The interrupt vector table of 256
// named handler slots, the INT instruction and a hook's call to the
// handler it saved through it (the board's cpu_int and cpu_chain), the
// trace of those requests, and memory as a DOS program addresses it. It
// calls no other room but common; every room that issues an interrupt
// links it and nothing more.
#pragma once

#include <array>
#include <cstdint>

#include "platform/regs.h"

namespace pc {

class Ivt {
public:
    Ivt();   // every slot an "unused" handler that sets carry
    int_vector get(uint8_t n) const;
    void set(uint8_t n, int_vector v);
    void call(uint8_t n, cpu_regs& r);
    void cli();
    void sti();
    bool interrupts_enabled() const;

private:
    std::array<int_vector, 256> slots_;
    bool enabled_ = true;
};

// The machine's one vector table, which cpu_int calls through.
Ivt& ivt();
// A fresh table: every slot unused, interrupts enabled.
void reset_ivt();

}   // namespace pc
