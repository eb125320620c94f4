// SPDX-License-Identifier: MIT
#include "kit/program_exit.h"

#include <setjmp.h>

#include "pc/cpu/ivt.h"
#include "platform/pc_constants.h"
#include "platform/regs.h"

namespace kit {

namespace {

// One set of these serves the process, so runs must not nest: an inner one would overwrite the
// outer's jump target.
jmp_buf exit_jump;
int_vector dos_vector;
int exit_status;

void catch_exit(cpu_regs& r) {
    if (reg_hi(r.ax) != DOS_EXIT) return cpu_chain(dos_vector, r);
    exit_status = reg_lo(r.ax);
    longjmp(exit_jump, 1);
}

}   // namespace

int run_to_exit(void (*run)()) {
    dos_vector = pc::ivt().get(INT_DOS);
    pc::ivt().set(INT_DOS, {catch_exit, "exit catch"});
    exit_status = -1;
    // catch_exit's jump lands here with 1, so `run` isn't started again and slot 21h is restored
    // either way.
    if (setjmp(exit_jump) == 0) run();
    pc::ivt().set(INT_DOS, dos_vector);
    return exit_status;
}

}   // namespace kit
