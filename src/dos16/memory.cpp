// SPDX-License-Identifier: MIT
// Memory as the .COM reaches it. A block from DOS (INT 21h 48h) is named by
// its far pointer and never by an offset, even where it starts inside the
// program's segment: its end may not.
#include "platform/memory.h"

#include "dos16/real_mode.h"
#include "platform/pc_constants.h"

namespace {

bool is_far(const void* p) { return ((uintptr_t)p >> 16) != 0; }

uint32_t linear(const void* p) { return (uint32_t)segment_of(p) * 16 + offset_of(p); }

}   // namespace

void* pointer_to(uint16_t seg, uint16_t off) {
    uint32_t at = (uint32_t)seg * 16 + off;
    uint32_t base = (uint32_t)program_segment() * 16;
    if (at >= base && at - base <= 0xFFFF) return (void*)(uintptr_t)(at - base);
    return (void*)(uintptr_t)make_far(seg, off);
}

far_ptr far_address(void* p) { return p ? make_far(segment_of(p), offset_of(p)) : 0; }

void* far_target(far_ptr fp) { return fp ? pointer_to((uint16_t)(fp >> 16), (uint16_t)fp) : nullptr; }

// Offsets from the block's segment must reach all of it.
void* dos_alloc(size_t bytes) {
    if (bytes > 0xFFFF) return nullptr;
    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(DOS_ALLOCATE, 0);
    r.bx = (uint16_t)((bytes + 15) / 16);
    cpu_int(INT_DOS, r);
    if (r.carry) return nullptr;
    return (void*)(uintptr_t)make_far(r.ax, 0);
}

const void* far_view(const void* p, void* copy, uint16_t n) {
    if (!is_far(p)) return p;
    far_copy(copy, p, n);
    return copy;
}

// Backwards, from the last byte, where the target overlaps the source's end.
void far_copy(void* to, const void* from, uint16_t n) {
    if (n == 0) return;
    uint32_t source = offset_of(from), target = offset_of(to), count = n;
    uint8_t backwards = linear(to) > linear(from) && linear(to) < linear(from) + n;
    if (backwards) {
        source += n - 1u;
        target += n - 1u;
    }
    __asm__ volatile(
        "pushw %%ds\n\tpushw %%es\n\tmovw %w3, %%ds\n\tmovw %w4, %%es\n\t"
        "testb %5, %5\n\tjz 1f\n\tstd\n1:\trep movsb\n\tcld\n\tpopw %%es\n\tpopw %%ds"
        : "+S"(source), "+D"(target), "+c"(count)
        : "r"(segment_of(from)), "r"(segment_of(to)), "q"(backwards)
        : "memory", "cc");
}

void far_fill(void* p, uint8_t value, uint16_t n) {
    uint32_t target = offset_of(p), count = n;
    __asm__ volatile("pushw %%es\n\tmovw %w3, %%es\n\trep stosb\n\tpopw %%es"
                     : "+D"(target), "+c"(count)
                     : "a"(value), "r"(segment_of(p))
                     : "memory");
}
