// SPDX-License-Identifier: MIT
// DOS services (INT 21h and friends) as the program calls them. Each is an
// INT 21h request with the registers DOS takes; carry set is a nonzero
// result: the DOS error code.
#pragma once

#include <stdint.h>

#include "platform/pc_constants.h"
#include "platform/regs.h"

uint16_t dos_version();                                  // 30h: major in the low byte, minor in the high byte
void* dos_get_dta();                                     // 2Fh
void dos_set_dta(void* dta);                             // 1Ah
int dos_find_first(const char* path, uint16_t attrib);   // 4Eh
int dos_find_next();                                     // 4Fh
uint8_t dos_get_drive();                                 // 19h, 0 = A
void dos_set_drive(uint8_t drive);                       // 0Eh
uint8_t dos_boot_drive();                                // 3305h, 1 = A
int dos_truename(const char* name, char out[128]);       // 60h
int_vector dos_get_vector(uint8_t n);                    // 35h
void dos_set_vector(uint8_t n, int_vector v);            // 25h
int dos_file_time(int handle, uint16_t* time, uint16_t* date);   // 5700h
int dos_device_info(int handle, uint16_t* info);                 // 4400h

// Files, always binary. Handles are >= 0; -1 on failure.
int dos_open_read(const char* path);                      // 3Dh, read only
int dos_create(const char* path);                         // 4300h, 3Ch: create or truncate, read and write
int dos_read(int handle, void* buffer, uint16_t count);   // 3Fh: count read or -1
int dos_write(int handle, const void* buffer, uint16_t count);   // 40h: count written or -1
int dos_close(int handle);                                       // 3Eh: 0 or -1

// The program's environment; nullptr when the variable is absent. No
// interrupt: a DOS program reads its environment block itself.
const char* dos_getenv(const char* name);

// 4Ch: ends the process with this status; open streams are flushed.
[[noreturn]] void dos_exit(uint8_t status);

// INT 25h, the absolute disk read, is issued with cpu_int(0x25, r):
//   AL drive (0 = A); old form: CX sector count, DX first sector, ptr the
//   buffer; packet form: CX = FFFFh, ptr the 10-byte packet {dword first
//   sector, word count, far_ptr buffer}. Carry set on failure, AX the error.
// It returns with the caller's flags still on the stack, as DOS does; the
// caller discards them.

// The parameter packet of the packet form, and its CX.
enum : uint16_t { ABS_PACKET_FORM = 0xFFFF };
struct abs_packet_t {
    uint8_t first_sector[4];
    uint8_t count[2];
    uint8_t buffer[4];   // far pointer: offset word, then segment word
};
static_assert(sizeof(abs_packet_t) == 10);

// INT 21h 7305h, DOS 7.10's absolute read, which FAT32 drives require: the
// sectors `packet` names from drive `drive` (0 = A). 0, or the error in AX.
int dos_extended_read(uint8_t drive, abs_packet_t* packet);
