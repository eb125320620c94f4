#include "record/check_record.h"

#include <string.h>

const char header_text[HEADER_TEXT_SIZE + 1] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static_assert(sizeof header_text == HEADER_TEXT_SIZE + 1);

void init_header(check_record* rec) { memcpy(rec->header, header_text, HEADER_TEXT_SIZE + 1); }

uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    const uint8_t* bytes = (const uint8_t*)buffer;
    unsigned rotation = (offset / 2) & 15;
    for (uint16_t k = 0; k < length / 2; ++k) {
        uint16_t word = get16(bytes + 2 * k);
        uint16_t rotated = (uint16_t)(rotation ? (word << rotation) | (word >> (16 - rotation)) : word);
        sum += rotated;
        rotation = (rotation + 1) & 15;
    }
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
