// SPDX-License-Identifier: MIT
// Memory as a DOS program sees it: allocation from DOS and far pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A segment:offset far pointer as DOS structures store it: offset in the low
// word, segment in the high word.
typedef uint32_t far_ptr;

// The far pointer under which DOS addresses p, and back.
far_ptr far_address(void* p);
void* far_target(far_ptr fp);

// A block that may lie where the program cannot address it: on a real
// DOS, work_buf does not fit beside a .COM in its one segment, and its
// address is a segment:offset pair that no pointer of the program's can
// follow. So a block is no pointer, and no expression reads its bytes: DOS
// and the BIOS take its address as it is (the calls of dos.h and bios.h
// that take a block), and the program reaches its bytes only through the
// far calls below. Memory of the program's own may be named as a block too.
class far_block {
public:
    constexpr far_block() : at_(0) {}
    constexpr explicit far_block(void* at) : at_(at) {}
    // The block's bytes from `offset` on.
    far_block operator+(uint32_t offset) const { return far_block((uint8_t*)at_ + offset); }
    explicit operator bool() const { return at_ != 0; }
    // The address as DOS and the BIOS take it, for the calls that hand it
    // to them and for the far calls.
    void* address() const { return at_; }

private:
    void* at_;
};

// Memory from DOS; none when none is left. Never released before the exit.
far_block dos_alloc(size_t bytes);

// On the emulated PC every block is plain memory, and the far calls are the
// compiler's own memmove and memset.
#ifdef KORVELT_REAL_MODE
// The n bytes of `from`, to read: the block itself where the program
// addresses it, else a copy of them in `copy`.
const void* far_view(far_block from, void* copy, uint16_t n);
// memmove, out of a block, and between blocks anywhere.
void far_copy(void* to, far_block from, uint16_t n);
void far_copy(far_block to, far_block from, uint16_t n);
void far_fill(far_block to, uint8_t value, uint16_t n);
#else
inline const void* far_view(far_block from, void*, uint16_t) { return from.address(); }
inline void far_copy(void* to, far_block from, uint16_t n) { __builtin_memmove(to, from.address(), n); }
inline void far_copy(far_block to, far_block from, uint16_t n) {
    __builtin_memmove(to.address(), from.address(), n);
}
inline void far_fill(far_block to, uint8_t value, uint16_t n) { __builtin_memset(to.address(), value, n); }
#endif
