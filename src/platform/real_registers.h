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

// The BIOS's few rows first: INT 13h is the request made most, by every
// disk read and by each track of a scan.
inline request_pairs pairs_of(uint8_t n, uint8_t function) {
    for (const pointer_request& q : BIOS_POINTERS)
        if (q.n == n && (q.any_function || q.function == function)) return q.pairs;
    for (const pointer_request& q : DOS_POINTERS)
        if (q.n == n && (q.any_function || q.function == function)) return q.pairs;
    return request_pairs{};
}
