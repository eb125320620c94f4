// BIOS services: INT 13h disk and INT 16h keyboard, reached through the
// vector table.
#pragma once

#include <stdint.h>

#include "platform/pc_constants.h"

// One disk request with plain numbers; cylinder and sector are packed into
// CH and CL here. Returns AH, 0 on success.
uint8_t bios_disk(uint8_t function, uint8_t drive, uint16_t head, uint16_t cylinder,
                  uint8_t sector, uint8_t count, void* buffer);

// INT 13h 08h: the raw CH, CL and DH of the answer. Returns AH.
uint8_t bios_drive_params(uint8_t drive, uint8_t* ch, uint8_t* cl, uint8_t* dh);

// INT 16h 00h: waits for a key and takes it. Scan code high, character low.
uint16_t bios_key_wait();

// INT 16h 01h: nonzero when a key waits, its code in *key, the key left in
// the buffer.
int bios_key_peek(uint16_t* key);
