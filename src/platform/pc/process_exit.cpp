#include <stdio.h>
#include <stdlib.h>

#include "platform/dos.h"
#include "platform/pc/machine.h"
#include "platform/pc/host/terminal.h"

void dos_exit(uint8_t status) {
    // Files still open are rolled back, not committed.
    pc::machine().dos.shutdown();
    fflush(stdout);
    pc::restore_terminal();
    exit(status);
}
