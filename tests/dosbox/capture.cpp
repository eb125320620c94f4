// SPDX-License-Identifier: MIT
// CAPTURE OUT ERR STATUS PROGRAM [ARGUMENTS]: runs PROGRAM with its
// standard output in file OUT and its error stream in file ERR (handles 1
// and 2 duplicated onto them, which the child inherits), then writes the
// child's exit status to file STATUS in decimal. COMMAND.COM cannot send
// the error stream to a file, nor a batch file read an exit status exactly.
#include <string.h>

#include "platform/dos.h"
#include "platform/memory.h"
#include "platform/program.h"

namespace {

enum : uint8_t { DOS_DUPLICATE = 0x45, DOS_FORCE_DUPLICATE = 0x46, DOS_EXEC = 0x4B, DOS_CHILD_STATUS = 0x4D };

cpu_regs dos_call(uint8_t function, uint8_t al = 0) {
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(function, al);
    return r;
}

int duplicate(int handle) {
    cpu_regs r = dos_call(DOS_DUPLICATE);
    r.bx = (uint16_t)handle;
    cpu_int(INT_DOS, r);
    return r.carry ? -1 : r.ax;
}

void force_duplicate(int from, int to) {
    cpu_regs r = dos_call(DOS_FORCE_DUPLICATE);
    r.bx = (uint16_t)from;
    r.cx = (uint16_t)to;
    cpu_int(INT_DOS, r);
}

struct __attribute__((packed)) exec_block {
    uint16_t environment;   // 0: the parent's
    uint32_t tail, fcb1, fcb2;
};

char tail[128];
uint8_t fcbs[2][16];
exec_block block;

[[noreturn]] void fail(const char* text) {
    dos_write(2, text, (uint16_t)strlen(text));
    dos_exit(255);
}

void write_status(const char* path, unsigned status) {
    char text[4];
    int n = 0;
    if (status >= 100) text[n++] = (char)('0' + status / 100);
    if (status >= 10) text[n++] = (char)('0' + status / 10 % 10);
    text[n++] = (char)('0' + status % 10);
    int handle = dos_create(path);
    if (handle < 0 || dos_write(handle, text, (uint16_t)n) != n || dos_close(handle) != 0)
        fail("CAPTURE: cannot write the status file\r\n");
}

}   // namespace

namespace korvelt {

// The program is a .COM: every address below is an offset in its segment,
// which is DS and ES of every request.
int main(int argc, char** argv) {
    if (argc < 5) fail("usage: CAPTURE OUT ERR STATUS PROGRAM [ARGUMENTS]\r\n");
    size_t n = 0;
    for (int i = 5; i < argc; ++i) {
        size_t length = strlen(argv[i]);
        if (n + length + 2 > 126) fail("CAPTURE: command line too long\r\n");
        tail[1 + n++] = ' ';
        memcpy(tail + 1 + n, argv[i], length);
        n += length;
    }
    tail[0] = (char)n;
    tail[1 + n] = '\r';
    block.tail = far_address(tail);
    block.fcb1 = far_address(fcbs[0]);
    block.fcb2 = far_address(fcbs[1]);

    int out = dos_create(argv[1]);
    int err = dos_create(argv[2]);
    if (out < 0 || err < 0) fail("CAPTURE: cannot create the output files\r\n");
    int saved_out = duplicate(1), saved_err = duplicate(2);
    force_duplicate(out, 1);
    force_duplicate(err, 2);
    dos_close(out);
    dos_close(err);

    cpu_regs exec = dos_call(DOS_EXEC);
    exec.dx = (uint16_t)(uintptr_t)argv[4];
    exec.bx = (uint16_t)(uintptr_t)&block;
    cpu_int(INT_DOS, exec);

    force_duplicate(saved_out, 1);
    force_duplicate(saved_err, 2);
    dos_close(saved_out);
    dos_close(saved_err);
    if (exec.carry) fail("CAPTURE: cannot run the program\r\n");

    cpu_regs status = dos_call(DOS_CHILD_STATUS);
    cpu_int(INT_DOS, status);
    write_status(argv[3], reg_lo(status.ax));
    return 0;
}

}   // namespace korvelt
