#include "record/check_record.h"

#include <string.h>

#include "platform/memory.h"

const char header_text[HEADER_TEXT_SIZE + 1] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static_assert(sizeof header_text == HEADER_TEXT_SIZE + 1);

void init_header(check_record* rec) { memcpy(rec->header, header_text, HEADER_TEXT_SIZE + 1); }

// The buffer may be work_buf, which a real DOS holds where the program
// reaches it only through the far calls: it is read a view at a time.
enum { SUM_VIEW_SIZE = SECTOR_SIZE };

uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    const uint8_t* at = (const uint8_t*)buffer;
    unsigned rotation = (offset / 2) & 15;
    uint8_t copy[SUM_VIEW_SIZE];
    for (uint16_t words = length / 2; words != 0;) {
        uint16_t n = words < SUM_VIEW_SIZE / 2 ? words : (uint16_t)(SUM_VIEW_SIZE / 2);
        const uint8_t* bytes = (const uint8_t*)far_view(at, copy, (uint16_t)(2 * n));
        for (uint16_t k = 0; k < n; ++k) {
            uint16_t word = get16(bytes + 2 * k);
            uint16_t rotated = (uint16_t)(rotation ? (word << rotation) | (word >> (16 - rotation)) : word);
            sum += rotated;
            rotation = (rotation + 1) & 15;
        }
        at += 2 * n;
        words = (uint16_t)(words - n);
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
