// SPDX-License-Identifier: MIT
// Little-endian fields of on-disk FAT structures, read and written by
// offset, so that no layout depends on the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::fat {

inline uint16_t get16(const uint8_t* p, size_t at) { return uint16_t(p[at] | p[at + 1] << 8); }
inline uint32_t get32(const uint8_t* p, size_t at) {
    return uint32_t(get16(p, at)) | uint32_t(get16(p, at + 2)) << 16;
}
inline void put16(uint8_t* p, size_t at, uint16_t v) {
    p[at] = uint8_t(v);
    p[at + 1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, size_t at, uint32_t v) {
    put16(p, at, uint16_t(v));
    put16(p, at + 2, uint16_t(v >> 16));
}

}   // namespace pc::fat
