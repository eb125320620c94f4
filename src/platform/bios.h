// SPDX-License-Identifier: MIT
// BIOS services: INT 13h disk and INT 16h keyboard, reached through the
// vector table.
#pragma once

#include <stdint.h>

#include "platform/pc_constants.h"

// One disk request with plain numbers; cylinder and sector are packed into
// CH and CL here. Returns AH, 0 on success.
uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder, uint8_t sector,
                  uint8_t count, void* buffer);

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

// The cylinder and the sector that CH and CL pack.
inline uint16_t packed_cylinder(uint8_t ch, uint8_t cl) {
    return (uint16_t)(ch | ((cl & CL_CYLINDER_BITS) << 2));
}
inline uint8_t packed_sector(uint8_t cl) { return (uint8_t)(cl & CL_SECTOR_BITS); }

// A BIOS drive number's kind, and a hard disk's number from 0.
inline int is_hard_disk(uint8_t drive) { return (drive & HARD_DISK_BIT) != 0; }
inline unsigned hard_disk_number(uint8_t drive) { return drive & HARD_DISK_NUMBER_BITS; }

// INT 16h 00h: waits for a key and takes it. Scan code high, character low.
uint16_t bios_key_wait();

// INT 16h 01h: nonzero when a key waits, its code in *key, the key left in
// the buffer.
int bios_key_peek(uint16_t* key);
