// SPDX-License-Identifier: MIT
// DOS services (INT 21h and friends) as the program calls them. Each is an
// INT 21h request with the registers DOS takes; carry set is a nonzero
// result: the DOS error code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/memory.h"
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
// The same into a far block, whose address DOS takes as it is.
inline int dos_read(int handle, far_block buffer, uint16_t count) {
    return dos_read(handle, buffer.address(), count);
}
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

// The parameter packet of the packet form (pc_constants.h).
struct abs_packet_t {
    uint8_t first_sector[4];
    uint8_t count[2];
    uint8_t buffer[4];   // far pointer: offset word, then segment word
};
static_assert(offsetof(abs_packet_t, first_sector) == ABS_PACKET_SECTOR);
static_assert(offsetof(abs_packet_t, count) == ABS_PACKET_COUNT);
static_assert(offsetof(abs_packet_t, buffer) == ABS_PACKET_BUFFER);
static_assert(sizeof(abs_packet_t) == ABS_PACKET_SIZE);

// INT 21h 7305h, DOS 7.10's absolute read, which FAT32 drives require: the
// sectors `packet` names from drive `drive` (0 = A). 0, or the error in AX.
int dos_extended_read(uint8_t drive, abs_packet_t* packet);

// Where the pointers of the INT 21h requests above sit, as DOS takes and
// answers them. A call that passes or answers with a pointer has its row here:
// KORVELT.COM puts the program's pointers into the registers its row
// names and into none otherwise (real_registers.h).
inline constexpr function_pairs DOS_POINTERS[] = {
    {DOS_SET_DTA, {.ptr_in = PAIR_DS_DX}},
    {DOS_SET_VECTOR, {.vector_in = PAIR_DS_DX}},
    {DOS_GET_DTA, {.ptr_out = PAIR_ES_BX}},
    {DOS_GET_VECTOR, {.vector_out = PAIR_ES_BX}},
    {DOS_CREATE, {.ptr_in = PAIR_DS_DX}},
    {DOS_OPEN, {.ptr_in = PAIR_DS_DX}},
    {DOS_READ, {.ptr_in = PAIR_DS_DX}},
    {DOS_WRITE, {.ptr_in = PAIR_DS_DX}},
    {DOS_ATTRIBUTES, {.ptr_in = PAIR_DS_DX}},
    {DOS_FIND_FIRST, {.ptr_in = PAIR_DS_DX}},
    {DOS_TRUENAME, {.ptr_in = PAIR_DS_SI, .es_di_in = PAIR_ES_DI}},
    {DOS_FAT32, {.ptr_in = PAIR_DS_BX}},   // 7305h's packet
};
// INT 25h takes its buffer, or its packet, at DS:BX, whatever AH holds.
inline constexpr request_pairs ABS_READ_POINTERS = {.ptr_in = PAIR_DS_BX};
