// SPDX-License-Identifier: MIT
// The program's end, INT 21h 4Ch, caught in slot 21h before DOS sees it, as
// a debugger catches the end of the program it runs: a harness runs the
// checker's operations in its own process and comes back with the status.
// Between the operation and the catch lie only the checker's functions and
// the INT instruction, none with anything to clean up.
#pragma once

namespace kit {

// Runs `run` on the booted machine: the status it ended with through 4Ch,
// or -1 when it returned. DOS sees every other request as before.
int run_to_exit(void (*run)());

}   // namespace kit
