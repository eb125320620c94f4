// SPDX-License-Identifier: MIT
#include "platform/memory.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "pc/cpu/memory_limit.h"

namespace {

// Every host pointer handed out as a far pointer gets a segment of its own,
// at offset 0; the offset then reaches the bytes after it.
constexpr uint32_t FIRST_SEGMENT = 0x1000;
constexpr uint32_t LAST_SEGMENT = 0xFFFF;

std::vector<void*>& targets() {
    static std::vector<void*> table;   // index = segment - first_segment
    return table;
}

std::unordered_map<const void*, far_ptr>& addresses() {
    static std::unordered_map<const void*, far_ptr> map;
    return map;
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// DOS memory belongs to the program until it ends.
std::vector<std::unique_ptr<void, FreeDeleter>>& allocations() {
    static std::vector<std::unique_ptr<void, FreeDeleter>> blocks;
    return blocks;
}

size_t& free_bytes() {
    static size_t bytes = SIZE_MAX;
    return bytes;
}

}   // namespace

void pc::set_free_memory(size_t bytes) { free_bytes() = bytes; }

far_ptr far_address(void* p) {
    if (!p) return 0;
    auto found = addresses().find(p);
    if (found != addresses().end()) return found->second;
    uint32_t segment = FIRST_SEGMENT + (uint32_t)targets().size();
    if (segment > LAST_SEGMENT) {
        // Only a handful of buffers are ever addressed; this is a leak of
        // far pointers, not a condition to run on with.
        fprintf(stderr, "korvelt: out of segments for far pointers\n");
        abort();
    }
    targets().push_back(p);
    far_ptr fp = segment << 16;
    addresses().emplace(p, fp);
    return fp;
}

void* far_target(far_ptr fp) {
    uint32_t segment = fp >> 16;
    uint32_t offset = fp & 0xFFFF;
    if (segment < FIRST_SEGMENT || segment - FIRST_SEGMENT >= targets().size()) return nullptr;
    return static_cast<char*>(targets()[segment - FIRST_SEGMENT]) + offset;
}

// A block begins on a cache line, where DOS's would begin on a paragraph:
// the host's kernel copies a track into work_buf 40 % slower when it lies
// 8 or 16 bytes off a 32-byte boundary.
constexpr size_t BLOCK_ALIGNMENT = 64;

void* dos_alloc(size_t bytes) {
    if (bytes > free_bytes()) return nullptr;
    // aligned_alloc takes whole multiples of the alignment.
    const size_t lines = bytes ? (bytes + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT : 1;
    void* p = aligned_alloc(BLOCK_ALIGNMENT, lines * BLOCK_ALIGNMENT);
    if (!p) return nullptr;
    free_bytes() -= bytes;
    allocations().emplace_back(p);
    return p;
}
