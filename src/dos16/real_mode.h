// SPDX-License-Identifier: MIT
// Room dos16: the platform interface on a real DOS, for KORVELT.COM. The
// logic's own wrappers (src/platform/*.cpp) build their requests as they do
// on the emulated PC; here cpu_int issues them as real interrupts, with the
// register block's pointers and handlers put into segment:offset pairs
// (platform/real_registers.h), and a handler the program puts in the vector
// table runs behind an interrupt entry of its own (interrupts.S). It calls
// DOS and the BIOS through the vector table, the wrappers it shares with
// the emulated PC, and korvelt::main; nothing else of the logic.
//
// The program is a .COM: code, data and stack in one segment, with
// CS = DS = ES = SS. A pointer below 10000h is an offset in that segment; a
// block DOS hands out beyond it is named by its far pointer, segment in the
// high word: DOS and the BIOS are given such a pointer as it is, and the
// program reaches the bytes through the far calls of platform/memory.h.
#pragma once

#include <stdint.h>

#include "platform/memory.h"
#include "platform/regs.h"

// The registers of a call out of the program, in the order interrupts.S
// keeps them; the first six are those of cpu_regs, in its order.
enum real_reg : uint8_t { REG_AX, REG_BX, REG_CX, REG_DX, REG_SI, REG_DI, REG_BP, REG_ES, REG_DS, REG_FLAGS };
enum { CPU_REGS_WORDS = REG_BP, REAL_REGS_WORDS = REG_FLAGS + 1 };
struct real_regs {
    uint16_t reg[REAL_REGS_WORDS];
};

enum : uint16_t { FLAG_CARRY = 0x0001, FLAG_ZERO = 0x0040, FLAGS_ARITH = 0x08D5 };

// What an interrupt entry leaves on the stack of the code it interrupted:
// PUSHAD, then GS FS ES DS, the entry's number, and the INT's IP CS FLAGS.
enum pushad_reg : uint8_t {
    PUSHED_EDI,
    PUSHED_ESI,
    PUSHED_EBP,
    PUSHED_ESP,
    PUSHED_EBX,
    PUSHED_EDX,
    PUSHED_ECX,
    PUSHED_EAX
};
struct isr_frame {
    uint32_t pushed[8];
    uint16_t gs, fs, es, ds;
    uint16_t entry;
    uint16_t ip, cs, flags;
};
static_assert(sizeof(isr_frame) == 48);

// As many handlers as the program ever has in the table at once, and
// the distance between their entries.
enum { ISR_ENTRIES = 4, ISR_ENTRY_SIZE = 4 };

// The assembly side takes its arguments on the stack.
#define REAL_CALL __attribute__((regparm(0)))

extern "C" {
// PUSHF, CLI and a far call through vector n of the table, as INT n does,
// with the registers of *r, which receives what the handler returns. After
// INT 25h and 26h the flags word DOS leaves on the stack is dropped.
REAL_CALL void real_int(real_regs* r, uint32_t n);
// PUSHF and CALL FAR target: how a handler passes a request on.
REAL_CALL void real_far_call(real_regs* r, uint32_t target);
// Called by the interrupt entries with a copy of the frame on the
// program's stack; the copy goes back before IRET.
REAL_CALL void real_isr(isr_frame* f);
extern char real_isr_entries[];
}

inline uint16_t program_segment() {
    uint16_t seg;
    __asm__("movw %%cs, %0" : "=r"(seg));
    return seg;
}

inline far_ptr make_far(uint16_t seg, uint16_t off) { return (uint32_t)seg << 16 | off; }

// The segment and offset under which DOS addresses a pointer of the program.
inline uint16_t segment_of(const void* p) {
    uintptr_t v = (uintptr_t)p;
    return v >> 16 ? (uint16_t)(v >> 16) : program_segment();
}
inline uint16_t offset_of(const void* p) { return (uint16_t)(uintptr_t)p; }

// The program's pointer to seg:off: an offset where it lies in the
// program's segment, else the far pointer.
void* pointer_to(uint16_t seg, uint16_t off);
