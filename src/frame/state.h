// SPDX-License-Identifier: MIT
// Every module-level variable of the checker, in one place. Each starts as
// the program's start finds it; logic_reset puts all of them back there, so
// that a harness can run the logic more than once in one process.
#pragma once

#include <stdint.h>

#include "platform/dos.h"
#include "platform/regs.h"
#include "record/check_record.h"

enum { WORK_BUF_SIZE = 61440, FILE_NAME_SIZE = 128 };

// Set up by main.

// The version of the DOS the program runs on, as DOS reports it: major in
// the low byte, minor in the high byte.
extern uint16_t running_dos;
// The DTA at start, set back at the exit.
extern void* saved_dta;
// WORK_BUF_SIZE bytes from DOS, reached only through DOS, the BIOS and the
// far calls of platform/memory.h.
extern uint8_t* work_buf;
// The file argument, fully qualified; empty without one.
extern char check_file_name[FILE_NAME_SIZE];
// The drive argument, 0 = A; -1 without one.
extern int16_t target_drive;
// The program's own file, upper-cased at start.
extern const char* program_name;

// Kept and changed as the run goes on.

// "x:\KORVELT.DAT"; its first character becomes the drive letter when chosen.
extern char default_file[];

// The alerts of the run so far.
extern uint16_t alert_count;

// Built from the live system, and read from the checksum file (or found on
// the disk by the emergency scan). Both all zero at start.
extern check_record current_rec;
extern check_record stored_rec;

// The find buffer of every directory search the program makes.
extern uint8_t find_buf[FIND_BUFFER_SIZE];

// The packet of the boot record's absolute read, and the interrupt 13h
// handler in place while int13_spy is installed.
extern abs_packet_t abs_packet;
extern int_vector old_int13;
// The extended read (INT 13h 42h) the capture saw after every 02h: its
// drive and sector number, placed by cylinder, head and sector once the
// capture is off. `beyond`: a number of more than 32 bits. `unplaced`: the
// last capture's read lay past what that geometry reaches.
struct extended_read_t {
    uint8_t seen;
    uint8_t drive;
    uint8_t beyond;
    uint8_t unplaced;
    uint32_t lba;
};
extern extended_read_t extended_read;

// A repair step has written a sector: the closing shows the reboot banner.
extern int disk_written;
// The master boot record step has written stored_rec.mbr back.
extern int mbr_restored;

// Every variable above as at program start.
void logic_reset();
