#include <stdio.h>
#include <stdlib.h>

#include "platform/pc/host/terminal.h"
#include "platform/pc/machine.h"

namespace pc {

// DOS has rolled back the files still open.
// The terminal goes back first: flushing into a closed pipe raises SIGPIPE.
void process_exit(cpu_regs& r) {
    restore_terminal();
    fflush(stdout);
    exit(reg_lo(r.ax));
}

}   // namespace pc
