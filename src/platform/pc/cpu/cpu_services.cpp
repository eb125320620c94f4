// The logic's interrupt call and CLI/STI, over the running machine's table.
#include "platform/pc/machine.h"
#include "platform/regs.h"

void cpu_int(uint8_t n, cpu_regs& r) { pc::machine().ivt.call(n, r); }

void cpu_cli() { pc::machine().ivt.cli(); }

void cpu_sti() { pc::machine().ivt.sti(); }
