// DOS services (INT 21h and friends) as the program calls them. Carry set
// is a nonzero result: the DOS error code.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

// DOS error codes the program may see.
enum : uint8_t {
    DOS_OK = 0x00,
    DOS_FILE_NOT_FOUND = 0x02,
    DOS_PATH_NOT_FOUND = 0x03,
    DOS_TOO_MANY_FILES = 0x04,
    DOS_ACCESS_DENIED = 0x05,
    DOS_INVALID_HANDLE = 0x06,
    DOS_INVALID_DRIVE = 0x0F,
    DOS_WRITE_PROTECTED = 0x13,
    DOS_READ_FAULT = 0x1E,
    DOS_GENERAL_FAILURE = 0x1F,
    DOS_NO_MORE_FILES = 0x12,
};

// Find buffer layout (43 bytes at the DTA).
enum {
    FIND_RESERVED = 0,   // 21 bytes of search state kept by DOS
    FIND_ATTRIB = 21,
    FIND_TIME = 22,
    FIND_DATE = 24,
    FIND_SIZE = 26,
    FIND_NAME = 30,      // 13 bytes, NUL-terminated NAME.EXT
    FIND_BUFFER_SIZE = 43,
};

// Attribute bits.
enum : uint8_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

uint16_t dos_version();                    // 30h: major in the low byte, minor in the high byte
void* dos_get_dta();                       // 2Fh
void dos_set_dta(void* dta);               // 1Ah
int dos_find_first(const char* path, uint16_t attrib);  // 4Eh
int dos_find_next();                       // 4Fh
uint8_t dos_get_drive();                   // 19h, 0 = A
void dos_set_drive(uint8_t drive);         // 0Eh
uint8_t dos_boot_drive();                  // 3305h, 1 = A
int dos_truename(const char* name, char out[128]);      // 60h
int_vector dos_get_vector(uint8_t n);      // 35h
void dos_set_vector(uint8_t n, int_vector v);           // 25h
int dos_file_time(int handle, uint16_t* time, uint16_t* date);  // 5700h

// Files, always binary. Handles are >= 0; -1 on failure.
int dos_open_read(const char* path);       // 3Dh, read only
int dos_create(const char* path);          // create or truncate, read and write
int dos_read(int handle, void* buffer, uint16_t count);         // 3Fh: count read or -1
int dos_write(int handle, const void* buffer, uint16_t count);  // 40h: count written or -1
int dos_close(int handle);                 // 3Eh: 0 or -1

// The program's environment; nullptr when the variable is absent.
const char* dos_getenv(const char* name);

// 4Ch: ends the process with this status; open streams are flushed.
[[noreturn]] void dos_exit(uint8_t status);

// INT 25h, the absolute disk read, is issued with cpu_int(0x25, r):
//   AL drive (0 = A); old form: CX sector count, DX first sector, ptr the
//   buffer; packet form: CX = FFFFh, ptr the 10-byte packet {dword first
//   sector, word count, far_ptr buffer}. Carry set on failure, AX the error.
// It returns with the caller's flags still on the stack, as DOS does; the
// caller discards them.
enum { INT_DISK = 0x13, INT_KEYBOARD = 0x16, INT_CTRL_BREAK = 0x1B, INT_ABS_READ = 0x25 };
