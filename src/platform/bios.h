// SPDX-License-Identifier: MIT
// BIOS services: INT 13h disk and INT 16h keyboard, reached through the
// vector table.
#pragma once

#include <stdint.h>

#include "platform/memory.h"
#include "platform/pc_constants.h"
#include "platform/regs.h"

// One disk request with plain numbers; cylinder and sector are packed into
// CH and CL here. Returns AH, 0 on success.
uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder, uint8_t sector,
                  uint8_t count, void* buffer);
// The same into or out of a far block, whose address the BIOS takes as it is.
inline uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder, uint8_t sector,
                         uint8_t count, far_block buffer) {
    return bios_disk(function, drive, head, cylinder, sector, count, buffer.address());
}

// INT 13h 08h: the raw CH, CL and DH of the answer. Returns AH.
uint8_t bios_drive_params(uint8_t drive, uint8_t* ch, uint8_t* cl, uint8_t* dh);

// A drive's geometry as INT 13h 08h reports it.
struct bios_geometry {
    uint16_t max_cylinder;
    uint16_t heads;
    uint8_t sectors;
};
// 1 when the drive answers 08h with a geometry, else 0.
int bios_drive_geometry(uint8_t drive, bios_geometry* g);

// A cylinder and a sector as CH and CL pack them, in a request, in the 08h
// answer and in a partition entry: CH cylinder bits 0-7, CL bits 6-7
// cylinder bits 8-9 and bits 0-5 the sector.
inline uint8_t packed_ch(uint16_t cylinder) { return (uint8_t)(cylinder & 0xFF); }
inline uint8_t packed_cl(uint16_t cylinder, uint8_t sector) {
    return (uint8_t)(((cylinder >> 2) & CL_CYLINDER_BITS) | (sector & CL_SECTOR_BITS));
}
inline uint16_t packed_cylinder(uint8_t ch, uint8_t cl) {
    return (uint16_t)(ch | ((cl & CL_CYLINDER_BITS) << 2));
}
inline uint8_t packed_sector(uint8_t cl) { return (uint8_t)(cl & CL_SECTOR_BITS); }

// A BIOS drive number's kind, and a hard disk's number from 0.
inline int is_hard_disk(uint8_t drive) { return (drive & HARD_DISK_BIT) != 0; }
inline unsigned hard_disk_number(uint8_t drive) { return drive & HARD_DISK_NUMBER_BITS; }

// Where the pointers of the INT 13h requests above sit, as the BIOS takes
// them, and of those the program serves in slot 13h (the extended reads and
// writes DOS's own driver may make); a request that passes a pointer has
// its row here (dos.h says why).
inline constexpr function_pairs BIOS_DISK_POINTERS[] = {
    {BIOS_READ, {.ptr_in = PAIR_ES_BX}},
    {BIOS_WRITE, {.ptr_in = PAIR_ES_BX}},
    {BIOS_EXT_READ, {.ptr_in = PAIR_DS_SI}},   // the disk address packet
    {BIOS_EXT_WRITE, {.ptr_in = PAIR_DS_SI}},
};

// INT 16h 00h: waits for a key and takes it. Scan code high, character low.
uint16_t bios_key_wait();

// INT 16h 01h: nonzero when a key waits, its code in *key, the key left in
// the buffer.
int bios_key_peek(uint16_t* key);
