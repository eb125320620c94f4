// SPDX-License-Identifier: MIT
// SPYTEST: the location capture's hook on a real vector table. INT 13h
// requests made as DOS makes them, from another stack and with a buffer in
// another segment, pass through int13_spy to the BIOS and come back with
// what the BIOS answers without the hook; the hook records the read.
#include <string.h>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "platform/program.h"

// An INT 13h from a stack at seg:0400 with ES:BX = seg:0400: the flags in
// the high word of the result, AX in the low word.
extern "C" __attribute__((regparm(0))) uint32_t foreign_int13(uint32_t seg, uint32_t ax, uint32_t cx,
                                                              uint32_t dx);

namespace {

enum : uint16_t { FLAG_CARRY = 0x0001, BUFFER_OFFSET = 0x400 };
enum : uint8_t { MISSING_DRIVE = 0x85 };

const char* same(bool equal) { return equal ? "same as without it" : "DIFFERENT from without it"; }

struct requests {
    uint32_t read, missing;
    uint8_t status, ch, cl, dh;
    uint8_t seen[4];   // the location fields after the read
};

requests make_requests(uint16_t seg) {
    requests q;
    q.read = foreign_int13(seg, reg_pair(BIOS_READ, 1), 0x0001, FIRST_HARD_DISK);
    memcpy(q.seen, &current_rec.bios_drive, sizeof q.seen);
    q.missing = foreign_int13(seg, reg_pair(BIOS_READ, 1), 0x0001, MISSING_DRIVE);
    q.status = bios_drive_params(FIRST_HARD_DISK, &q.ch, &q.cl, &q.dh);
    return q;
}

}   // namespace

namespace korvelt {

int main(int, char**) {
    uint8_t* block = (uint8_t*)dos_alloc(2 * BUFFER_OFFSET);
    if (!block) {
        con_write(CON_ERR, "no memory\n");
        return 1;
    }
    uint16_t seg = (uint16_t)((uintptr_t)block >> 16);
    uint8_t direct[SECTOR_SIZE], foreign[SECTOR_SIZE];
    if (bios_disk(BIOS_READ, FIRST_HARD_DISK, 0, 0, 1, 1, direct) != BIOS_OK) {
        con_write(CON_ERR, "no hard disk\n");
        return 1;
    }
    int_vector before = dos_get_vector(INT_DISK);
    requests plain = make_requests(seg);

    far_fill(block + BUFFER_OFFSET, 0, SECTOR_SIZE);
    hook_int13(1);
    int_vector hooked = dos_get_vector(INT_DISK);
    requests spied = make_requests(seg);
    hook_int13(0);
    far_copy(foreign, block + BUFFER_OFFSET, SECTOR_SIZE);

    con_printf(CON_OUT, "read through the hook: %s, the buffer in the other segment %s\n",
               same(spied.read == plain.read),
               memcmp(foreign, direct, SECTOR_SIZE) == 0 ? "as read" : "WRONG");
    con_printf(CON_OUT, "the hook saw: drive %x cylinder %u head %u sector %u\n", spied.seen[0],
               spied.seen[1], spied.seen[2], spied.seen[3]);
    con_printf(CON_OUT, "read of a drive that is not there through the hook: %s, carry %s\n",
               same(spied.missing == plain.missing), (plain.missing >> 16) & FLAG_CARRY ? "set" : "CLEAR");
    con_printf(CON_OUT, "drive parameters through the hook: %s\n",
               same(spied.status == plain.status && spied.ch == plain.ch && spied.cl == plain.cl &&
                    spied.dh == plain.dh));
    con_printf(CON_OUT, "vector while hooked: %s; afterwards: %s\n",
               same_vector(hooked, int_vector{int13_spy, 0}) ? "the hook" : "NOT THE HOOK",
               same_vector(dos_get_vector(INT_DISK), before) ? "the one before" : "ANOTHER");
    return 0;
}

}   // namespace korvelt
