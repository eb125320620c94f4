#include <stdio.h>
#include <stdlib.h>

#include "platform/pc/host/terminal.h"
#include "platform/pc/machine.h"

namespace pc {

// DOS has rolled back the files still open.
void process_exit(cpu_regs& r) {
    fflush(stdout);
    restore_terminal();
    exit(reg_lo(r.ax));
}

}   // namespace pc
