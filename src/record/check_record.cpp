#include "record/check_record.h"

#include <string.h>

const char header_text[HEADER_TEXT_SIZE + 1] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static_assert(sizeof header_text == HEADER_TEXT_SIZE + 1);

void init_header(check_record* rec) { memcpy(rec->header, header_text, HEADER_TEXT_SIZE + 1); }

static uint16_t rotated(const uint8_t* word, unsigned rotation) {
    uint16_t w = get16(word);
    return (uint16_t)(rotation ? (w << rotation) | (w >> (16 - rotation)) : w);
}

uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    const uint8_t* bytes = (const uint8_t*)buffer;
    const unsigned words = length / 2u;
    unsigned rotation = (offset / 2) & 15;
    unsigned k = 0;
    for (; k < words && rotation != 0; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
    // Then whole rounds of 16 words, word j of each rotated by j, summed
    // lane by lane: fixed rotations, which the compiler unrolls and takes
    // several words at a time. A lane gets less than 2^16 a round and a
    // call has fewer than 2^11 rounds.
    const unsigned rounds = (words - k) / 16;
    uint32_t lanes[16] = {0};
    const uint8_t* round = bytes + 2 * k;
    for (unsigned r = 0; r < rounds; ++r, round += 32)
        for (unsigned j = 0; j < 16; ++j) lanes[j] += rotated(round + 2 * j, j);
    for (unsigned j = 0; j < 16; ++j) sum += lanes[j];
    for (k += rounds * 16; k < words; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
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
