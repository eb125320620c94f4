// SPDX-License-Identifier: MIT
// The boot record read through DOS, with the BIOS location of the read
// observed by a temporary interrupt 13h handler.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

void set_abs_packet(uint32_t first_sector, uint16_t count, void* buffer);

// Reads what abs_packet names from DOS drive `drive` (0 = A), in the calling
// form the DOS version asks for. 0 on success, 1 on failure.
uint16_t read_boot_sector(uint8_t drive);

// Nonzero: int13_spy becomes the interrupt 13h handler; zero: old_int13 back.
void hook_int13(int on);

// Records DL, CH, DH and CL of every BIOS read request (02h) into
// current_rec; of an extended read (42h), DL and the sector number its
// disk address packet names, for place_extended_read. Then passes the
// request on unchanged.
void int13_spy(cpu_regs& r);

// Once the capture is off: when an extended read came last, the four
// location bytes get its drive and the cylinder, head and sector that the
// drive's INT 13h 08h geometry gives its sector number, the place a 02h or
// 03h request reaches it by. A sector beyond that geometry leaves them
// zero: no place.
void place_extended_read();

// The alert of a capture that saw no request it can place.
extern const char LOCATION_UNKNOWN[];

// The line that goes before it when the capture's last request was a read
// by sector number past what the drive's 08h geometry reaches, saying so;
// nothing otherwise.
void tell_unplaced_read();

// The alert of a failed read, with the drive letter.
extern const char BOOT_READ_ERROR[];

// Logical sector 0 of current_rec.drive into current_rec.boot_sector, with
// its BIOS location in the four location bytes (zero when none was seen or
// it cannot be placed). 1 when the read failed;
// the capture is off again either way.
uint16_t capture_boot_sector();

// The same; a failed read ends the run.
void capture_boot_record();
