// The interrupt call and the vector table of a real PC. A handler of the
// program sits in the table behind one of the interrupt entries; a handler
// read from the table is the far pointer it holds, reached through one of
// the far-handler functions below, so that same_vector compares far
// pointers.
#include <string.h>

#include "platform/dos.h"
#include "platform/dos16/real_mode.h"
#include "platform/real_registers.h"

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

// The real register of a pair, and its segment register.
uint16_t& offset_reg(real_regs& x, segment_pair p) {
    switch (p) {
        case PAIR_DS_SI: return x.si;
        case PAIR_DS_BX:
        case PAIR_ES_BX: return x.bx;
        case PAIR_ES_DI: return x.di;
        default: return x.dx;
    }
}
uint16_t& segment_reg(real_regs& x, segment_pair p) {
    return p == PAIR_ES_BX || p == PAIR_ES_DI ? x.es : x.ds;
}

void put_pointer(real_regs& x, segment_pair p, const void* ptr) {
    if (p == NO_PAIR || !ptr) return;
    segment_reg(x, p) = segment_of(ptr);
    offset_reg(x, p) = offset_of(ptr);
}

void* take_pointer(real_regs& x, segment_pair p) { return pointer_to(segment_reg(x, p), offset_reg(x, p)); }

uint16_t current_flags() {
    uint16_t flags;
    __asm__ volatile("pushfw\n\tpopw %0" : "=r"(flags));
    return flags;
}

uint16_t with_result_flags(uint16_t flags, const cpu_regs& r) {
    flags = (uint16_t)(flags & ~(FLAG_CARRY | FLAG_ZERO));
    if (r.carry) flags |= FLAG_CARRY;
    if (r.zero) flags |= FLAG_ZERO;
    return flags;
}

far_ptr far_of(int_vector v, uint8_t n);

// The registers of r over those in x, for a request of interrupt n.
void to_real(uint8_t n, const cpu_regs& r, real_regs& x) {
    request_pairs p = pairs_of(n, reg_hi(r.ax));
    x.ax = r.ax;
    x.bx = r.bx;
    x.cx = r.cx;
    x.dx = r.dx;
    x.si = r.si;
    x.di = r.di;
    put_pointer(x, p.ptr_in, r.ptr);
    put_pointer(x, p.es_di_in, r.es_di);
    if (p.vector_in != NO_PAIR) {
        far_ptr target = far_of(r.vector, reg_lo(r.ax));
        segment_reg(x, p.vector_in) = (uint16_t)(target >> 16);
        offset_reg(x, p.vector_in) = (uint16_t)target;
    }
    x.flags = with_result_flags(x.flags, r);
}

int_vector vector_at(far_ptr target);

void from_real(uint8_t n, uint8_t function, real_regs& x, cpu_regs& r) {
    request_pairs p = pairs_of(n, function);
    r.ax = x.ax;
    r.bx = x.bx;
    r.cx = x.cx;
    r.dx = x.dx;
    r.si = x.si;
    r.di = x.di;
    if (p.ptr_out != NO_PAIR) r.ptr = take_pointer(x, p.ptr_out);
    if (p.vector_out != NO_PAIR)
        r.vector = vector_at(make_far(segment_reg(x, p.vector_out), offset_reg(x, p.vector_out)));
    r.carry = (x.flags & FLAG_CARRY) != 0;
    r.zero = (x.flags & FLAG_ZERO) != 0;
}

// Registers for a call that serves no request: the program's segments.
real_regs fresh_regs() {
    real_regs x;
    memset(&x, 0, sizeof x);
    x.es = x.ds = program_segment();
    x.flags = current_flags();
    return x;
}

// PUSHF and CALL FAR: inside a request, what cpu_regs does not carry is the
// caller's, and what comes back is kept for the return to it.
void call_far(far_ptr target, cpu_regs& r) {
    request* q = current_request;
    uint8_t n = q ? q->n : 0;
    uint8_t function = reg_hi(r.ax);
    real_regs x = q ? q->regs : fresh_regs();
    to_real(n, r, x);
    real_far_call(&x, target);
    from_real(n, function, x, r);
    if (q) {
        q->regs = x;
        // The buffer pointer goes back as the handler passed on left it.
        request_pairs p = pairs_of(n, function);
        if (p.ptr_in != NO_PAIR) r.ptr = take_pointer(x, p.ptr_in);
    }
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

}   // namespace

void cpu_int(uint8_t n, cpu_regs& r) {
    uint8_t function = reg_hi(r.ax);
    real_regs x = fresh_regs();
    to_real(n, r, x);
    real_int(&x, n);
    from_real(n, function, x, r);
}

void cpu_chain(int_vector saved, cpu_regs& r) { saved.fn(r); }

void cpu_cli() { __asm__ volatile("cli"); }

void cpu_sti() { __asm__ volatile("sti"); }

extern "C" REAL_CALL void real_isr(isr_frame* f) {
    const program_handler& h = program_handlers[f->entry];
    request q;
    q.outer = current_request;
    q.n = h.n;
    q.regs = real_regs{(uint16_t)f->eax,
                       (uint16_t)f->ebx,
                       (uint16_t)f->ecx,
                       (uint16_t)f->edx,
                       (uint16_t)f->esi,
                       (uint16_t)f->edi,
                       (uint16_t)f->ebp,
                       f->es,
                       f->ds,
                       f->flags};
    cpu_regs r;
    memset(&r, 0, sizeof r);
    from_real(h.n, reg_hi(q.regs.ax), q.regs, r);
    request_pairs p = pairs_of(h.n, reg_hi(r.ax));
    if (p.ptr_in != NO_PAIR) r.ptr = take_pointer(q.regs, p.ptr_in);
    if (p.es_di_in != NO_PAIR) r.es_di = take_pointer(q.regs, p.es_di_in);

    current_request = &q;
    h.vector.fn(r);
    current_request = q.outer;

    real_regs x = q.regs;
    to_real(h.n, r, x);
    f->eax = (f->eax & 0xFFFF0000u) | x.ax;
    f->ebx = (f->ebx & 0xFFFF0000u) | x.bx;
    f->ecx = (f->ecx & 0xFFFF0000u) | x.cx;
    f->edx = (f->edx & 0xFFFF0000u) | x.dx;
    f->esi = (f->esi & 0xFFFF0000u) | x.si;
    f->edi = (f->edi & 0xFFFF0000u) | x.di;
    f->ebp = (f->ebp & 0xFFFF0000u) | x.bp;
    f->es = x.es;
    f->ds = x.ds;
    f->flags = (uint16_t)((f->flags & ~FLAGS_ARITH) | (x.flags & FLAGS_ARITH));
}
