// SPDX-License-Identifier: MIT
#include <stdio.h>
#include <stdlib.h>

#include "pc/board/machine.h"
#include "pc/host/console.h"
#include "pc/host/terminal.h"

namespace pc {

// DOS has rolled back the files still open. The terminal goes back first:
// flushing into a closed pipe raises SIGPIPE. A report that could not be
// written is a failed run, as for any command-line tool.
void process_exit(cpu_regs& r) { end_process(reg_lo(r.ax)); }

void end_process(int status) {
    restore_terminal();
    if (!close_streams()) status = 1;
    exit(status);
}

}   // namespace pc
