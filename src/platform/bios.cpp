// SPDX-License-Identifier: MIT
#include "platform/bios.h"

#include <string.h>

#include "platform/regs.h"

// CH holds cylinder bits 0-7, CL bits 6-7 cylinder bits 8-9 and bits 0-5
// the sector, as the BIOS takes them.
uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder, uint8_t sector,
                  uint8_t count, void* buffer) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(function, count);
    r.cx = reg_pair((uint8_t)(cylinder & 0xFF),
                    (uint8_t)(((cylinder >> 2) & CL_CYLINDER_BITS) | (sector & CL_SECTOR_BITS)));
    r.dx = reg_pair((uint8_t)head, drive);
    r.ptr = buffer;
    cpu_int(INT_DISK, r);
    return reg_hi(r.ax);
}

int bios_drive_geometry(uint8_t drive, bios_geometry* g) {
    uint8_t ch = 0, cl = 0, dh = 0;
    if (bios_drive_params(drive, &ch, &cl, &dh) != BIOS_OK || packed_sector(cl) == 0) return 0;
    g->max_cylinder = packed_cylinder(ch, cl);
    g->heads = (uint16_t)(dh + 1);
    g->sectors = packed_sector(cl);
    return 1;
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
