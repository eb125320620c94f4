// SPDX-License-Identifier: MIT
// Registers, interrupt vectors and the interrupt call: how the program
// reaches the BIOS and DOS. A handler is a plain function over a register
// block; the vector table holds handlers with names.
#pragma once

#include <stdint.h>

struct cpu_regs;
typedef void (*int_handler)(cpu_regs& r);

// The contents of one vector slot, the far pointer of a real PC.
struct int_vector {
    int_handler fn;
    const char* name;
};

struct cpu_regs {
    uint16_t ax, bx, cx, dx, si, di;
    void* ptr;           // the buffer the service addresses: ES:BX, DS:BX, DS:DX or DS:SI
    void* es_di;         // a second buffer, ES:DI: where TRUENAME writes its answer
    int_vector vector;   // a handler's far pointer: DS:DX into 25h, ES:BX out of 35h
    bool carry;
    bool zero;
};

inline uint8_t reg_hi(uint16_t r) { return (uint8_t)(r >> 8); }
inline uint8_t reg_lo(uint16_t r) { return (uint8_t)(r & 0xFF); }
inline uint16_t reg_pair(uint8_t hi, uint8_t lo) { return (uint16_t)((hi << 8) | lo); }
inline void set_hi(uint16_t& r, uint8_t v) { r = reg_pair(v, reg_lo(r)); }
inline void set_lo(uint16_t& r, uint8_t v) { r = reg_pair(reg_hi(r), v); }

inline bool same_vector(int_vector a, int_vector b) { return a.fn == b.fn; }

// Issue interrupt n: calls whatever handler its slot holds.
void cpu_int(uint8_t n, cpu_regs& r);

// A handler passes its request on to the handler it saved from the slot,
// as PUSHF and CALL FAR do in a hook.
void cpu_chain(int_vector saved, cpu_regs& r);

// CLI and STI around vector changes. The host has nothing to block, but the
// calls stay where real code makes them.
void cpu_cli();
void cpu_sti();
