// SPDX-License-Identifier: MIT
#include "pc/cpu/ivt.h"

namespace pc {

namespace {

// What an interrupt without a service answers: bad function, carry set.
void unused_handler(cpu_regs& r) {
    set_hi(r.ax, 0x01);
    r.carry = true;
}

constexpr int_vector UNUSED_VECTOR{unused_handler, "unused"};

}   // namespace

Ivt::Ivt() { slots_.fill(UNUSED_VECTOR); }

int_vector Ivt::get(uint8_t n) const { return slots_[n]; }

// A null handler would crash the next caller; the slot reads as unused.
void Ivt::set(uint8_t n, int_vector v) { slots_[n] = v.fn ? v : UNUSED_VECTOR; }

void Ivt::call(uint8_t n, cpu_regs& r) { slots_[n].fn(r); }

void Ivt::cli() { enabled_ = false; }

void Ivt::sti() { enabled_ = true; }

bool Ivt::interrupts_enabled() const { return enabled_; }

Ivt& ivt() {
    static Ivt table;
    return table;
}

void reset_ivt() { ivt() = Ivt(); }

}   // namespace pc
