// SPDX-License-Identifier: MIT
// Checksum records from the input: the load's verification of the record
// that a file of any length gives, the emergency scan's candidate test at
// every sector boundary of a track, and the word sum taken whole and in
// pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/state.h"
#include "ops/ops.h"
#include "record/check_record.h"

namespace {

// What the load does with the first 1536 bytes of a file: the bytes a
// short file lacks are zeros. An intact record comes out byte for byte as
// it went in; a broken one differs at most in its record sum.
void load_rule(const uint8_t* data, size_t size) {
    check_record rec{};
    memcpy(&rec, data, size < RECORD_SIZE ? size : RECORD_SIZE);
    check_record before = rec;
    const int intact = verify_record(&rec);
    memcpy(before.record_sum, rec.record_sum, sizeof rec.record_sum);
    if (memcmp(&rec, &before, RECORD_SIZE) != 0) __builtin_trap();
    if (intact && verify_record(&rec) != 1) __builtin_trap();
}

// The scan's tests at each sector boundary, in its order, on a copy the
// candidate test may change. stored_rec only ever moves to a valid record
// of hard disk 0 with a greater stamp.
void scan_rule(const uint8_t* data, size_t size) {
    std::vector<uint8_t> window(data, data + size);
    logic_reset();
    for (size_t i = 0; (i + RECORD_SECTORS) * SECTOR_SIZE <= size;) {
        uint8_t* at = window.data() + i * SECTOR_SIZE;
        if (at[0] != uint8_t(header_text[0]) || memcmp(at, header_text, HEADER_TEXT_SIZE + 1) != 0) {
            ++i;
            continue;
        }
        check_record candidate;
        memcpy(&candidate, at, RECORD_SIZE);
        const check_record kept = stored_rec;
        const int valid = take_candidate(at);
        if (valid != (verify_record(&candidate) && candidate.bios_drive == FIRST_HARD_DISK)) __builtin_trap();
        if (memcmp(&stored_rec, &kept, RECORD_SIZE) != 0) {
            if (!valid || memcmp(&stored_rec, &candidate, RECORD_SIZE) != 0) __builtin_trap();
            if (get32(kept.stamp) != 0 && get32(candidate.stamp) <= get32(kept.stamp)) __builtin_trap();
        }
        i += valid ? RECORD_SECTORS : 1;
    }
    logic_reset();
}

// Summed in two pieces split at any even offset, the sum is the one of a
// single call.
void sum_rule(const uint8_t* data, size_t size) {
    const uint16_t length = uint16_t(size < 0xFFFE ? size : 0xFFFE);
    const uint16_t split = uint16_t(size ? (data[0] * 2u) % (length + 1u) & ~1u : 0);
    const uint32_t whole = word_checksum(data, length);
    const uint32_t pieces =
        word_checksum_from(word_checksum(data, split), split, data + split, uint16_t(length - split));
    if (whole != pieces) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_rule(data, size);
    scan_rule(data, size);
    sum_rule(data, size);
    return 0;
}
