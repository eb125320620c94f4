// SPDX-License-Identifier: MIT
// The checksum record: 1536 bytes that are both the in-memory snapshot of a
// drive's start-up path and, byte for byte, the checksum file.
//
// Every field is a byte or an array of bytes, so the layout is the same on
// any compiler and any host byte order; numbers are read and written through
// the little-endian functions below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/pc_constants.h"

// One file's directory information, as a DOS directory search leaves it at
// bytes 21 to 42 of its find buffer.
struct dir_info {
    uint8_t attrib;
    uint8_t time[2];   // DOS file time
    uint8_t date[2];   // DOS file date
    uint8_t size[4];   // in the two system-file entries the top byte is a backslash
    char name[13];     // NAME.EXT, NUL-terminated
};

static_assert(sizeof(dir_info) == 22);
static_assert(offsetof(dir_info, attrib) == 0);
static_assert(offsetof(dir_info, time) == 1);
static_assert(offsetof(dir_info, date) == 3);
static_assert(offsetof(dir_info, size) == 5);
static_assert(offsetof(dir_info, name) == 9);

enum { RECORD_SIZE = 1536, RECORD_SECTORS = RECORD_SIZE / SECTOR_SIZE, HEADER_TEXT_SIZE = 38 };

struct check_record {
    char header[40];          // header_text, NUL, a zero byte
    uint8_t dos_version[2];   // major, minor
    uint8_t drive[2];         // 0 = A
    uint8_t bios_drive;       // DL, CH, DH, CL of the BIOS read of the boot record
    uint8_t bios_cyl;
    uint8_t bios_head;
    uint8_t bios_sect;   // 0: no location captured
    char comspec[80];
    char volume_label[14];
    uint8_t sys_ms;    // IO.SYS and MSDOS.SYS
    uint8_t sys_ibm;   // IBMBIO.COM and IBMDOS.COM; both: KERNEL.SYS alone
    dir_info bio_entry;
    dir_info dos_entry;
    dir_info shell_entry;
    dir_info self_entry;
    uint8_t bio_sum[4];
    uint8_t dos_sum[4];
    uint8_t shell_sum[4];
    uint8_t self_sum[4];
    uint8_t record_sum[4];
    uint8_t stamp[4];   // DOS time in the low word, DOS date in the high word
    uint8_t reserved[256];
    uint8_t boot_sector[512];
    uint8_t mbr[512];
};

static_assert(sizeof(check_record) == RECORD_SIZE);
static_assert(alignof(check_record) == 1);
static_assert(offsetof(check_record, header) == 0x000);
static_assert(offsetof(check_record, dos_version) == 0x028);
static_assert(offsetof(check_record, drive) == 0x02A);
static_assert(offsetof(check_record, bios_drive) == 0x02C);
static_assert(offsetof(check_record, bios_cyl) == 0x02D);
static_assert(offsetof(check_record, bios_head) == 0x02E);
static_assert(offsetof(check_record, bios_sect) == 0x02F);
static_assert(offsetof(check_record, comspec) == 0x030);
static_assert(offsetof(check_record, volume_label) == 0x080);
static_assert(offsetof(check_record, sys_ms) == 0x08E);
static_assert(offsetof(check_record, sys_ibm) == 0x08F);
static_assert(offsetof(check_record, bio_entry) == 0x090);
static_assert(offsetof(check_record, dos_entry) == 0x0A6);
static_assert(offsetof(check_record, shell_entry) == 0x0BC);
static_assert(offsetof(check_record, self_entry) == 0x0D2);
static_assert(offsetof(check_record, bio_sum) == 0x0E8);
static_assert(offsetof(check_record, dos_sum) == 0x0EC);
static_assert(offsetof(check_record, shell_sum) == 0x0F0);
static_assert(offsetof(check_record, self_sum) == 0x0F4);
static_assert(offsetof(check_record, record_sum) == 0x0F8);
static_assert(offsetof(check_record, stamp) == 0x0FC);
static_assert(offsetof(check_record, reserved) == 0x100);
static_assert(offsetof(check_record, boot_sector) == 0x200);
static_assert(offsetof(check_record, mbr) == 0x400);

// A third family of system files, FreeDOS's KERNEL.SYS alone, taken when
// the root holds neither pair: both flags 1, a value no record of the two
// pairs has (exactly one of their flags is 1), and which a snapshot in
// progress holds only while both pairs are still possible. Its record
// holds KERNEL.SYS in bio_entry and bio_sum; dos_entry and dos_sum, the
// second file's, are all zero, without the backslash.
enum { SYS_KERNEL = 1 };
inline int is_kernel_family(const check_record& rec) {
    return rec.sys_ms == SYS_KERNEL && rec.sys_ibm == SYS_KERNEL;
}

// 38 bytes: the program's name, its version date and an end-of-file byte.
extern const char header_text[HEADER_TEXT_SIZE + 1];

inline uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The path from the root of a system-file entry: the backslash in the top
// byte of its size, then its name.
enum { ROOT_PATH_SIZE = 1 + sizeof(dir_info::name) };
inline const char* root_path(const dir_info& entry) { return (const char*)&entry.size[3]; }

// Puts header_text and its NUL into rec->header; byte 39 is left alone.
void init_header(check_record* rec);

// The rotating word sum: word k, rotated left by k mod 16, added up. A last
// odd byte is not summed. Beyond 32767 words the 32-bit sum wraps around.
uint32_t word_checksum(const void* buffer, uint16_t length);

// The same sum continued over a later piece of the same data: `sum` is the
// sum so far and `offset` the byte offset of the piece in the data (even).
// Summing in pieces of even length gives the result of one call.
uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length);

// The same sum taken by the plain code alone, as a real DOS takes it: the
// reference the Linux build's vector code is held to.
uint32_t word_checksum_plain(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length);

// The word sums of `count` sectors that lie one after another, each taken
// on its own: sums[i] is word_checksum of sector i's 512 bytes. The
// sectors may lie in work_buf.
void sector_sums(const void* sectors, uint16_t count, uint32_t* sums);

// The record sum of a record whose 1536 bytes, as they stand, have the
// word sum `sum`: what its own record_sum field adds to that taken off.
// 512 bytes are whole rounds of 16 words, so the sum of a record is the
// total of its three sectors' sums, each taken on its own.
uint32_t record_sum_of(uint32_t sum, const uint8_t* record_sum_field);

// Sets record_sum to the sum of the record with record_sum zero.
void seal_record(check_record* rec);

// Seals the record and tells whether the stored record_sum was the right
// one: 1 intact (the record is then byte for byte as before), 0 not.
int verify_record(check_record* rec);
