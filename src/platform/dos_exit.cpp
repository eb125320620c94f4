// INT 21h 4Ch, in a file of its own: a harness that runs the program's
// operations inside its own process puts its own exit in this one's place.
#include <stdlib.h>
#include <string.h>

#include "platform/dos.h"

void dos_exit(uint8_t status) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(DOS_EXIT, status);
    cpu_int(INT_DOS, r);
    // 4Ch does not come back; should it, nothing here could go on.
    abort();
}
