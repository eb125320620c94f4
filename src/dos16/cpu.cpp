// SPDX-License-Identifier: MIT
// The interrupt call and the vector table of a real PC. A handler of the
// program sits in the table behind one of the interrupt entries; a handler
// read from the table is the far pointer it holds, reached through one of
// the far-handler functions below, so that same_vector compares far
// pointers.
#include <stddef.h>
#include <string.h>

#include "dos16/real_mode.h"
#include "platform/dos.h"
#include "platform/real_registers.h"

static_assert(offsetof(cpu_regs, di) == (CPU_REGS_WORDS - 1) * sizeof(uint16_t));

namespace {

struct program_handler {
    int_vector vector;
    uint8_t n;   // the slot it was put in: which registers its requests carry
};
program_handler program_handlers[ISR_ENTRIES];

// The request an interrupt entry is serving: the caller's registers, then
// what a handler it was passed on to returned, for what cpu_regs does not
// carry (DS, BP, the other flags).
struct request {
    request* outer;
    uint8_t n;
    real_regs regs;
};
request* current_request;

enum { FAR_HANDLERS = 8 };
far_ptr far_targets[FAR_HANDLERS];
int far_count;

// The segment and the offset register of each pair.
struct pair_regs {
    uint8_t segment, offset;
};
constexpr pair_regs PAIR_REGS[] = {{REG_DS, REG_DX}, {REG_DS, REG_DX}, {REG_DS, REG_SI},
                                   {REG_DS, REG_BX}, {REG_ES, REG_BX}, {REG_ES, REG_DI}};

void put_far(real_regs& x, segment_pair p, far_ptr fp) {
    x.reg[PAIR_REGS[p].segment] = (uint16_t)(fp >> 16);
    x.reg[PAIR_REGS[p].offset] = (uint16_t)fp;
}

far_ptr far_in(const real_regs& x, segment_pair p) {
    return make_far(x.reg[PAIR_REGS[p].segment], x.reg[PAIR_REGS[p].offset]);
}

void* pointer_in(const real_regs& x, segment_pair p) {
    return p == NO_PAIR ? nullptr : far_target(far_in(x, p));
}

// The buffer of a request the program serves, named by the caller's own
// segment and offset, so that passing it on and returning gives the caller
// back the very registers.
void* buffer_in(const real_regs& x, segment_pair p) {
    return p == NO_PAIR ? nullptr : (void*)(uintptr_t)far_in(x, p);
}

uint16_t current_flags() {
    uint16_t flags;
    __asm__ volatile("pushfw\n\tpopw %0" : "=r"(flags));
    return flags;
}

far_ptr far_of(int_vector v, uint8_t n);
int_vector vector_at(far_ptr target);

// The registers of r over those in x, for a request with these pairs.
void to_real(const request_pairs& p, const cpu_regs& r, real_regs& x) {
    memcpy(x.reg, &r.ax, CPU_REGS_WORDS * sizeof(uint16_t));
    if (p.ptr_in != NO_PAIR && r.ptr) put_far(x, p.ptr_in, far_address(r.ptr));
    if (p.es_di_in != NO_PAIR && r.es_di) put_far(x, p.es_di_in, far_address(r.es_di));
    if (p.vector_in != NO_PAIR) put_far(x, p.vector_in, far_of(r.vector, reg_lo(r.ax)));
    uint16_t flags = (uint16_t)(x.reg[REG_FLAGS] & ~(FLAG_CARRY | FLAG_ZERO));
    x.reg[REG_FLAGS] = (uint16_t)(flags | (r.carry ? FLAG_CARRY : 0) | (r.zero ? FLAG_ZERO : 0));
}

void from_real(const request_pairs& p, const real_regs& x, cpu_regs& r) {
    memcpy(&r.ax, x.reg, CPU_REGS_WORDS * sizeof(uint16_t));
    if (p.ptr_out != NO_PAIR) r.ptr = pointer_in(x, p.ptr_out);
    if (p.vector_out != NO_PAIR) r.vector = vector_at(far_in(x, p.vector_out));
    r.carry = (x.reg[REG_FLAGS] & FLAG_CARRY) != 0;
    r.zero = (x.reg[REG_FLAGS] & FLAG_ZERO) != 0;
}

// Registers for a call that serves no request: the program's segments.
real_regs fresh_regs() {
    real_regs x;
    memset(&x, 0, sizeof x);
    x.reg[REG_ES] = x.reg[REG_DS] = program_segment();
    x.reg[REG_FLAGS] = current_flags();
    return x;
}

// PUSHF and CALL FAR: inside a request, what cpu_regs does not carry is the
// caller's, and what comes back is kept for the return to it, the buffer
// pointer as the handler passed on left it.
void call_far(far_ptr target, cpu_regs& r) {
    request* q = current_request;
    request_pairs p = pairs_of(q ? q->n : 0, reg_hi(r.ax));
    real_regs x = q ? q->regs : fresh_regs();
    to_real(p, r, x);
    real_far_call(&x, target);
    from_real(p, x, r);
    if (!q) return;
    q->regs = x;
    if (p.ptr_in != NO_PAIR) r.ptr = buffer_in(x, p.ptr_in);
}

template <int K>
void far_handler(cpu_regs& r) {
    call_far(far_targets[K], r);
}

constexpr int_handler far_handlers[FAR_HANDLERS] = {
    far_handler<0>, far_handler<1>, far_handler<2>, far_handler<3>,
    far_handler<4>, far_handler<5>, far_handler<6>, far_handler<7>,
};

// What a slot set to no handler answers, as the emulated table does.
void unused_handler(cpu_regs& r) {
    set_hi(r.ax, BIOS_BAD_REQUEST);
    r.carry = true;
}

// Only a handful of vectors are ever read or set: running on past these
// would call the wrong place.
[[noreturn]] void too_many() {
    static const char text[] = "korvelt: too many interrupt vectors\n";
    dos_write(2, text, sizeof text - 1);
    dos_exit(1);
}

far_ptr entry_of(int k) {
    return make_far(program_segment(), offset_of(real_isr_entries + k * ISR_ENTRY_SIZE));
}

far_ptr install_program_handler(int_vector v, uint8_t n) {
    int free_entry = -1;
    for (int k = 0; k < ISR_ENTRIES; ++k) {
        if (program_handlers[k].vector.fn == v.fn) free_entry = k;
        if (free_entry < 0 && !program_handlers[k].vector.fn) free_entry = k;
    }
    if (free_entry < 0) too_many();
    program_handlers[free_entry] = program_handler{v, n};
    return entry_of(free_entry);
}

// The far pointer of a handler set into slot n.
far_ptr far_of(int_vector v, uint8_t n) {
    for (int k = 0; k < far_count; ++k)
        if (v.fn == far_handlers[k]) return far_targets[k];
    return install_program_handler(v.fn ? v : int_vector{unused_handler, "unused"}, n);
}

int_vector vector_at(far_ptr target) {
    for (int k = 0; k < ISR_ENTRIES; ++k)
        if (program_handlers[k].vector.fn && target == entry_of(k)) return program_handlers[k].vector;
    for (int k = 0; k < far_count; ++k)
        if (far_targets[k] == target) return int_vector{far_handlers[k], "far handler"};
    if (far_count == FAR_HANDLERS) too_many();
    far_targets[far_count] = target;
    return int_vector{far_handlers[far_count++], "far handler"};
}

// Where the frame keeps the 16-bit registers of real_regs up to BP.
constexpr uint8_t PUSHED_OF[] = {PUSHED_EAX, PUSHED_EBX, PUSHED_ECX, PUSHED_EDX,
                                 PUSHED_ESI, PUSHED_EDI, PUSHED_EBP};

}   // namespace

void cpu_int(uint8_t n, cpu_regs& r) {
    request_pairs p = pairs_of(n, reg_hi(r.ax));
    real_regs x = fresh_regs();
    to_real(p, r, x);
    real_int(&x, n);
    from_real(p, x, r);
}

void cpu_chain(int_vector saved, cpu_regs& r) { saved.fn(r); }

void cpu_cli() { __asm__ volatile("cli"); }

void cpu_sti() { __asm__ volatile("sti"); }

// The upper halves of the 32-bit registers stay the caller's.
extern "C" REAL_CALL void real_isr(isr_frame* f) {
    const program_handler& h = program_handlers[f->entry];
    request q;
    q.outer = current_request;
    q.n = h.n;
    for (int i = REG_AX; i <= REG_BP; ++i) q.regs.reg[i] = (uint16_t)f->pushed[PUSHED_OF[i]];
    q.regs.reg[REG_ES] = f->es;
    q.regs.reg[REG_DS] = f->ds;
    q.regs.reg[REG_FLAGS] = f->flags;
    request_pairs p = pairs_of(h.n, reg_hi(q.regs.reg[REG_AX]));
    cpu_regs r;
    memset(&r, 0, sizeof r);
    from_real(p, q.regs, r);
    r.ptr = buffer_in(q.regs, p.ptr_in);
    r.es_di = buffer_in(q.regs, p.es_di_in);

    current_request = &q;
    h.vector.fn(r);
    current_request = q.outer;

    real_regs x = q.regs;
    to_real(p, r, x);
    for (int i = REG_AX; i <= REG_BP; ++i)
        f->pushed[PUSHED_OF[i]] = (f->pushed[PUSHED_OF[i]] & 0xFFFF0000u) | x.reg[i];
    f->es = x.reg[REG_ES];
    f->ds = x.reg[REG_DS];
    f->flags = (uint16_t)((f->flags & ~FLAGS_ARITH) | (x.reg[REG_FLAGS] & FLAGS_ARITH));
}
