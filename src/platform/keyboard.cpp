// SPDX-License-Identifier: MIT
// The keyboard calls of the BIOS (INT 16h), made with Ctrl-Break disarmed.
#include <string.h>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/regs.h"

// While a key is awaited, Ctrl-Break and Ctrl-C are keys like any other:
// the answer to a question must not be able to end the program halfway.
static void ignore_break(cpu_regs&) {}

static void keyboard_call(uint8_t function, cpu_regs* r) {
    memset(r, 0, sizeof *r);
    r->ax = reg_pair(function, 0);
    int_vector old_break = dos_get_vector(INT_CTRL_BREAK);
    dos_set_vector(INT_CTRL_BREAK, int_vector{ignore_break, "Ctrl-Break ignored"});
    cpu_int(INT_KEYBOARD, *r);
    dos_set_vector(INT_CTRL_BREAK, old_break);
}

uint16_t bios_key_wait() {
    cpu_regs r;
    keyboard_call(KEY_WAIT, &r);
    return r.ax;
}

int bios_key_peek(uint16_t* key) {
    cpu_regs r;
    keyboard_call(KEY_PEEK, &r);
    if (r.zero) return 0;
    if (key) *key = r.ax;
    return 1;
}
