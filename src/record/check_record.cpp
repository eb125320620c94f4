#include "record/check_record.h"

#include <string.h>

#include "platform/memory.h"

const char header_text[HEADER_TEXT_SIZE + 1] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static_assert(sizeof header_text == HEADER_TEXT_SIZE + 1);

void init_header(check_record* rec) { memcpy(rec->header, header_text, HEADER_TEXT_SIZE + 1); }

static uint16_t rotated(const uint8_t* word, unsigned rotation) {
    uint16_t w = get16(word);
    return (uint16_t)(rotation ? (w << rotation) | (w >> (16 - rotation)) : w);
}

// The words of one view, the first rotated by `rotation`; returns the
// rotation of the word after them.
static unsigned sum_view(uint32_t& sum, const uint8_t* bytes, unsigned words, unsigned rotation) {
    unsigned k = 0;
    for (; k < words && rotation != 0; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
    // Then whole rounds of 16 words, word j of each rotated by j, summed
    // lane by lane: fixed rotations, which the compiler unrolls and takes
    // several words at a time. A lane gets less than 2^16 a round and a
    // view has fewer than 2^11 rounds.
    const unsigned rounds = (words - k) / 16;
    uint32_t lanes[16] = {0};
    const uint8_t* round = bytes + 2 * k;
    for (unsigned r = 0; r < rounds; ++r, round += 32)
        for (unsigned j = 0; j < 16; ++j) lanes[j] += rotated(round + 2 * j, j);
    for (unsigned j = 0; j < 16; ++j) sum += lanes[j];
    for (k += rounds * 16; k < words; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
    return rotation;
}

// The buffer may be work_buf, which a real DOS holds where the program
// reaches it only through the far calls: there it is read a sector's view
// at a time. Plain memory is one view, with no fold of the lanes between.
uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    const uint8_t* at = (const uint8_t*)buffer;
    unsigned rotation = (offset / 2) & 15;
#ifdef KORVELT_REAL_MODE
    uint8_t copy[SECTOR_SIZE];
    for (uint16_t words = length / 2; words != 0;) {
        uint16_t n = words < SECTOR_SIZE / 2 ? words : (uint16_t)(SECTOR_SIZE / 2);
        rotation = sum_view(sum, (const uint8_t*)far_view(at, copy, (uint16_t)(2 * n)), n, rotation);
        at += 2 * n;
        words = (uint16_t)(words - n);
    }
#else
    sum_view(sum, at, length / 2u, rotation);
#endif
    return sum;
}

uint32_t word_checksum(const void* buffer, uint16_t length) {
    return word_checksum_from(0, 0, buffer, length);
}

void seal_record(check_record* rec) {
    put32(rec->record_sum, 0);
    put32(rec->record_sum, word_checksum(rec, RECORD_SIZE));
}

int verify_record(check_record* rec) {
    uint32_t kept = get32(rec->record_sum);
    seal_record(rec);
    return get32(rec->record_sum) == kept;
}
