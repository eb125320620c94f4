#include "platform/bios.h"

#include <string.h>

#include "platform/regs.h"

uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder, uint8_t sector,
                  uint8_t count, void* buffer) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(function, count);
    r.cx = reg_pair(packed_ch(cylinder), packed_cl(cylinder, sector));
    r.dx = reg_pair((uint8_t)head, drive);
    r.ptr = buffer;
    cpu_int(INT_DISK, r);
    return reg_hi(r.ax);
}

uint8_t bios_drive_params(uint8_t drive, uint8_t* ch, uint8_t* cl, uint8_t* dh) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(BIOS_PARAMS, 0);
    r.dx = reg_pair(0, drive);
    cpu_int(INT_DISK, r);
    if (ch) *ch = reg_hi(r.cx);
    if (cl) *cl = reg_lo(r.cx);
    if (dh) *dh = reg_hi(r.dx);
    return reg_hi(r.ax);
}
