#include <stdio.h>
#include <stdlib.h>

#include "platform/pc/host/terminal.h"
#include "platform/pc/machine.h"

namespace pc {

// DOS has rolled back the files still open. A report that could not be
// written is a failed run, as for any command-line tool.
void process_exit(cpu_regs& r) {
    int status = reg_lo(r.ax);
    if (!close_streams()) status = 1;
    restore_terminal();
    exit(status);
}

}   // namespace pc
