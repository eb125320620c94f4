// The interrupt vector table: 256 named handler slots.
#pragma once

#include <array>
#include <cstdint>

#include "platform/regs.h"

namespace pc {

class Ivt {
public:
    Ivt();                       // every slot an "unused" handler that sets carry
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

}  // namespace pc
