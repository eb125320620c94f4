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

// Records DL, CH, DH and CL of every BIOS read request into current_rec,
// then passes the request on unchanged.
void int13_spy(cpu_regs& r);

// The alert of a failed read, with the drive letter.
extern const char BOOT_READ_ERROR[];

// Logical sector 0 of current_rec.drive into current_rec.boot_sector, with
// its BIOS location in the four location bytes. 1 when the read failed;
// the capture is off again either way.
uint16_t capture_boot_sector();

// The same; a failed read ends the run.
void capture_boot_record();
