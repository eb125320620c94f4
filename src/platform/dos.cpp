// SPDX-License-Identifier: MIT
// The DOS services of dos.h as INT 21h requests, with the registers DOS
// takes and answers in.
#include "platform/dos.h"

#include <stdlib.h>
#include <string.h>

namespace {

cpu_regs request(uint8_t function, uint8_t al = 0) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(function, al);
    return r;
}

bool failed(cpu_regs& r) {
    cpu_int(INT_DOS, r);
    return r.carry;
}

// The error code in AX, or 0.
int error_of(cpu_regs& r) { return failed(r) ? r.ax : 0; }

// AX, a handle or a count of bytes, or -1.
int ax_or_failure(cpu_regs& r) { return failed(r) ? -1 : r.ax; }

}   // namespace

uint16_t dos_version() {
    cpu_regs r = request(DOS_GET_VERSION);
    cpu_int(INT_DOS, r);
    return r.ax;
}

void* dos_get_dta() {
    cpu_regs r = request(DOS_GET_DTA);
    cpu_int(INT_DOS, r);
    return r.ptr;
}

void dos_set_dta(void* dta) {
    cpu_regs r = request(DOS_SET_DTA);
    r.ptr = dta;
    cpu_int(INT_DOS, r);
}

int dos_find_first(const char* path, uint16_t attrib) {
    cpu_regs r = request(DOS_FIND_FIRST);
    r.cx = attrib;
    r.ptr = const_cast<char*>(path);
    return error_of(r);
}

int dos_find_next() {
    cpu_regs r = request(DOS_FIND_NEXT);
    return error_of(r);
}

uint8_t dos_get_drive() {
    cpu_regs r = request(DOS_GET_DRIVE);
    cpu_int(INT_DOS, r);
    return reg_lo(r.ax);
}

void dos_set_drive(uint8_t drive) {
    cpu_regs r = request(DOS_SELECT_DRIVE);
    r.dx = drive;
    cpu_int(INT_DOS, r);
}

uint8_t dos_boot_drive() {
    cpu_regs r = request(DOS_BOOT_DRIVE, 0x05);
    cpu_int(INT_DOS, r);
    return reg_lo(r.dx);
}

int dos_truename(const char* name, char out[128]) {
    cpu_regs r = request(DOS_TRUENAME);
    r.ptr = const_cast<char*>(name);
    r.es_di = out;
    return error_of(r);
}

int_vector dos_get_vector(uint8_t n) {
    cpu_regs r = request(DOS_GET_VECTOR, n);
    cpu_int(INT_DOS, r);
    return r.vector;
}

void dos_set_vector(uint8_t n, int_vector v) {
    cpu_regs r = request(DOS_SET_VECTOR, n);
    r.vector = v;
    cpu_int(INT_DOS, r);
}

int dos_file_time(int handle, uint16_t* time, uint16_t* date) {
    cpu_regs r = request(DOS_FILE_TIME, 0x00);
    r.bx = (uint16_t)handle;
    if (int error = error_of(r)) return error;
    if (time) *time = r.cx;
    if (date) *date = r.dx;
    return 0;
}

int dos_device_info(int handle, uint16_t* info) {
    cpu_regs r = request(DOS_IOCTL, 0x00);
    r.bx = (uint16_t)handle;
    if (int error = error_of(r)) return error;
    *info = r.dx;
    return 0;
}

int dos_open_read(const char* path) {
    cpu_regs r = request(DOS_OPEN, 0x00);
    r.ptr = const_cast<char*>(path);
    return ax_or_failure(r);
}

// An existing hidden or system file is created anew with those bits, as a
// DOS C library's open with create and truncate does it: DOS refuses a
// create that would take them away.
int dos_create(const char* path) {
    cpu_regs a = request(DOS_ATTRIBUTES, 0x00);
    a.ptr = const_cast<char*>(path);
    uint16_t kept = failed(a) ? 0 : (uint16_t)(a.cx & (ATTR_HIDDEN | ATTR_SYSTEM));
    cpu_regs r = request(DOS_CREATE);
    r.cx = kept;
    r.ptr = const_cast<char*>(path);
    return ax_or_failure(r);
}

int dos_read(int handle, void* buffer, uint16_t count) {
    cpu_regs r = request(DOS_READ);
    r.bx = (uint16_t)handle;
    r.cx = count;
    r.ptr = buffer;
    return ax_or_failure(r);
}

int dos_write(int handle, const void* buffer, uint16_t count) {
    cpu_regs r = request(DOS_WRITE);
    r.bx = (uint16_t)handle;
    r.cx = count;
    r.ptr = const_cast<void*>(buffer);
    return ax_or_failure(r);
}

int dos_close(int handle) {
    cpu_regs r = request(DOS_CLOSE);
    r.bx = (uint16_t)handle;
    return failed(r) ? -1 : 0;
}

int dos_extended_read(uint8_t drive, abs_packet_t* packet) {
    cpu_regs r = request(DOS_FAT32, DOS_FAT32_ABSOLUTE);
    r.cx = ABS_PACKET_FORM;
    r.dx = (uint16_t)(drive + 1);
    r.si = ABSOLUTE_READ;
    r.ptr = packet;
    return error_of(r);
}

void dos_exit(uint8_t status) {
    cpu_regs r = request(DOS_EXIT, status);
    cpu_int(INT_DOS, r);
    // 4Ch does not come back; should it, nothing here could go on.
    abort();
}
