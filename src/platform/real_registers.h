// SPDX-License-Identifier: MIT
// Where the pointers of a request's register block (cpu_regs::ptr, es_di,
// vector) sit among a real PC's registers, for the requests the program
// makes. The real-mode build puts them into segment:offset pairs there, and
// the runner that tests KORVELT.COM takes them out again.
#pragma once

#include <stdint.h>

#include "platform/pc_constants.h"

// A segment register and an offset register.
enum segment_pair : uint8_t { NO_PAIR, PAIR_DS_DX, PAIR_DS_SI, PAIR_DS_BX, PAIR_ES_BX, PAIR_ES_DI };

struct request_pairs {
    segment_pair ptr_in;       // the buffer the service reads or fills
    segment_pair ptr_out;      // a pointer the service answers with
    segment_pair es_di_in;     // a second buffer
    segment_pair vector_in;    // a handler given to the service
    segment_pair vector_out;   // a handler the service answers with
};

inline request_pairs pairs_of(uint8_t n, uint8_t function) {
    request_pairs p = {NO_PAIR, NO_PAIR, NO_PAIR, NO_PAIR, NO_PAIR};
    if (n == INT_DISK && (function == BIOS_READ || function == BIOS_WRITE)) p.ptr_in = PAIR_ES_BX;
    if (n == INT_DISK && (function == BIOS_EXT_READ || function == BIOS_EXT_WRITE)) p.ptr_in = PAIR_DS_SI;
    if (n == INT_ABS_READ) p.ptr_in = PAIR_DS_BX;
    if (n != INT_DOS) return p;
    switch (function) {
        case DOS_SET_DTA:
        case DOS_CREATE:
        case DOS_OPEN:
        case DOS_READ:
        case DOS_WRITE:
        case DOS_ATTRIBUTES:
        case DOS_FIND_FIRST: p.ptr_in = PAIR_DS_DX; break;
        case DOS_FAT32: p.ptr_in = PAIR_DS_BX; break;   // 7305h's packet
        case DOS_GET_DTA: p.ptr_out = PAIR_ES_BX; break;
        case DOS_TRUENAME:
            p.ptr_in = PAIR_DS_SI;
            p.es_di_in = PAIR_ES_DI;
            break;
        case DOS_SET_VECTOR: p.vector_in = PAIR_DS_DX; break;
        case DOS_GET_VECTOR: p.vector_out = PAIR_ES_BX; break;
    }
    return p;
}
