// SPDX-License-Identifier: MIT
// The INT instruction, the call to a saved handler, and CLI/STI, over the
// machine's vector table.
#include "pc/cpu/ivt.h"
#include "pc/cpu/trace.h"
#include "platform/regs.h"

void cpu_int(uint8_t n, cpu_regs& r) { pc::cpu_int_from(nullptr, n, r); }

void cpu_chain(int_vector saved, cpu_regs& r) { pc::pass_on(saved, r); }

void cpu_cli() { pc::ivt().cli(); }

void cpu_sti() { pc::ivt().sti(); }
