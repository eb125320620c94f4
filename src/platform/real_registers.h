// SPDX-License-Identifier: MIT
// Where the pointers of a request's register block (cpu_regs::ptr, es_di,
// vector) sit among a real PC's registers, for the requests the program
// makes and serves: the rows of dos.h and bios.h. The real-mode build puts
// them into segment:offset pairs there, and the runner that tests
// KORVELT.COM takes them out again.
#pragma once

#include <stdint.h>

#include "platform/bios.h"
#include "platform/dos.h"

// The pairs of `function` among `rows`; none where it has no row.
template <unsigned N>
inline request_pairs pairs_in(const function_pairs (&rows)[N], uint8_t function) {
    for (const function_pairs& row : rows)
        if (row.function == function) return row.pairs;
    return request_pairs{};
}

inline request_pairs pairs_of(uint8_t n, uint8_t function) {
    if (n == INT_DISK) return pairs_in(BIOS_DISK_POINTERS, function);
    if (n == INT_DOS) return pairs_in(DOS_POINTERS, function);
    if (n == INT_ABS_READ) return ABS_READ_POINTERS;
    return request_pairs{};
}
