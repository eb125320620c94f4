// SPDX-License-Identifier: MIT
// Runs an operation of the checker in the fuzzer's own process, on the
// machine booted for the current input. The operation ends the run through
// quit and the process exit, as the program does; here that exit comes
// back to the harness.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "kit/program_exit.h"
#include "platform/dos.h"

namespace fuzz {

inline uint8_t work_area[WORK_BUF_SIZE];

// Every key the program waits for is the end of input: no question gets a
// yes, and nothing the answer would allow is written.
inline void keys_at_end_of_input() {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) abort();
    close(null);
}

// The state of the program as its start leaves it, then `operation`, up to
// its return or its exit.
inline void run_logic(void (*operation)()) {
    logic_reset();
    running_dos = dos_version();
    work_buf = work_area;
    saved_dta = dos_get_dta();
    kit::run_to_exit(operation);
    // Whatever ended the run, the capture is not left in place.
    if (dos_get_vector(INT_DISK).fn == int13_spy) __builtin_trap();
}

}   // namespace fuzz
