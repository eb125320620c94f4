// SPDX-License-Identifier: MIT
#include "record/check_record.h"

#include <string.h>

#include "platform/memory.h"

#if defined(__x86_64__) && !defined(KORVELT_REAL_MODE)
#include <cpuid.h>
#include <immintrin.h>
#endif

const char header_text[HEADER_TEXT_SIZE + 1] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static_assert(sizeof header_text == HEADER_TEXT_SIZE + 1);

void init_header(check_record* rec) { memcpy(rec->header, header_text, HEADER_TEXT_SIZE + 1); }

static uint16_t rotated(const uint8_t* word, unsigned rotation) {
    uint16_t w = get16(word);
    return (uint16_t)(rotation ? (w << rotation) | (w >> (16 - rotation)) : w);
}

// Whole rounds of 16 words, word j of each rotated by j, summed lane by
// lane: fixed rotations, which the compiler unrolls and takes several words
// at a time. A lane gets less than 2^16 a round and a view has fewer than
// 2^11 rounds. This is the form a real DOS runs, and the reference of the
// vector forms below.
static uint32_t rounds_plain(const uint8_t* round, unsigned rounds) {
    uint32_t lanes[16] = {0};
    for (unsigned r = 0; r < rounds; ++r, round += 32)
        for (unsigned j = 0; j < 16; ++j) lanes[j] += rotated(round + 2 * j, j);
    uint32_t sum = 0;
    for (unsigned j = 0; j < 16; ++j) sum += lanes[j];
    return sum;
}

#if defined(__x86_64__) && !defined(KORVELT_REAL_MODE)
// The four 32-bit lanes added up, with the 8000h taken off each word of
// `rounds` rounds added back.
static uint32_t lanes_total(__m128i s, unsigned rounds) {
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(s) + (uint32_t)rounds * 16 * 0x8000u;
}

// The same rounds eight or sixteen words at a time. Word w rotated left by
// j is the low half of w * 2^j or'd with its high half; the rotated words,
// less 8000h each so that they fit a signed word, are added in pairs into
// 32-bit lanes (pmaddwd), and what was taken off is added back at the end.
// The sums wrap as the plain one does.
static uint32_t rounds_sse2(const uint8_t* round, unsigned rounds) {
    const __m128i low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    const __m128i high = _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, (short)32768);
    const __m128i bias = _mm_set1_epi16((short)0x8000), ones = _mm_set1_epi16(1);
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (unsigned r = 0; r < rounds; ++r, round += 32) {
        const __m128i x = _mm_loadu_si128((const __m128i*)round);
        const __m128i y = _mm_loadu_si128((const __m128i*)(round + 16));
        const __m128i rx = _mm_or_si128(_mm_mullo_epi16(x, low), _mm_mulhi_epu16(x, low));
        const __m128i ry = _mm_or_si128(_mm_mullo_epi16(y, high), _mm_mulhi_epu16(y, high));
        a = _mm_add_epi32(a, _mm_madd_epi16(_mm_xor_si128(rx, bias), ones));
        b = _mm_add_epi32(b, _mm_madd_epi16(_mm_xor_si128(ry, bias), ones));
    }
    return lanes_total(_mm_add_epi32(a, b), rounds);
}

// The rounds' lanes, eight 32-bit sums less 8000h a word, before they are added up.
__attribute__((target("avx2"))) static inline __m256i lanes_avx2(const uint8_t* round, unsigned rounds) {
    const __m256i by =
        _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, (short)32768);
    const __m256i bias = _mm256_set1_epi16((short)0x8000), ones = _mm256_set1_epi16(1);
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (unsigned r = 0; r + 2 <= rounds; r += 2, round += 64) {
        const __m256i x = _mm256_loadu_si256((const __m256i*)round);
        const __m256i y = _mm256_loadu_si256((const __m256i*)(round + 32));
        const __m256i rx = _mm256_or_si256(_mm256_mullo_epi16(x, by), _mm256_mulhi_epu16(x, by));
        const __m256i ry = _mm256_or_si256(_mm256_mullo_epi16(y, by), _mm256_mulhi_epu16(y, by));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_xor_si256(rx, bias), ones));
        b = _mm256_add_epi32(b, _mm256_madd_epi16(_mm256_xor_si256(ry, bias), ones));
    }
    return _mm256_add_epi32(a, b);
}

__attribute__((target("avx2"))) static uint32_t rounds_avx2(const uint8_t* round, unsigned rounds) {
    const unsigned r = rounds & ~1u;
    const __m256i ab = lanes_avx2(round, r);
    const uint32_t sum =
        lanes_total(_mm_add_epi32(_mm256_castsi256_si128(ab), _mm256_extracti128_si256(ab, 1)), r);
    return r < rounds ? sum + rounds_sse2(round + 32 * r, rounds - r) : sum;
}

// SSE2 is in every x86-64; AVX2 where the processor has it and the system
// keeps its registers. The processor is asked once, when the first sum
// long enough to gain by AVX2 comes, not at every start: in a virtual
// machine each question costs the host's time, about a microsecond.
enum { AVX2_ROUNDS = 64 };
__attribute__((target("xsave"))) static bool processor_has_avx2() {
    unsigned a, b, c, d;
    const unsigned xsave_avx = bit_OSXSAVE | bit_AVX;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & xsave_avx) == xsave_avx && (_xgetbv(0) & 6) == 6 &&
           __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) != 0;
}

static bool has_avx2() {
    static int known = -1;
    if (known < 0) known = processor_has_avx2();
    return known;
}

static uint32_t rounds_fast(const uint8_t* round, unsigned rounds) {
    return rounds >= AVX2_ROUNDS && has_avx2() ? rounds_avx2(round, rounds) : rounds_sse2(round, rounds);
}
#else
static uint32_t rounds_fast(const uint8_t* round, unsigned rounds) { return rounds_plain(round, rounds); }
#endif

typedef uint32_t (*rounds_fn)(const uint8_t* round, unsigned rounds);

// The words of one view, the first rotated by `rotation`; returns the
// rotation of the word after them.
static unsigned sum_view(uint32_t& sum, const uint8_t* bytes, unsigned words, unsigned rotation,
                         rounds_fn rounds_of) {
    unsigned k = 0;
    for (; k < words && rotation != 0; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
    const unsigned rounds = (words - k) / 16;
    if (rounds != 0) sum += rounds_of(bytes + 2 * k, rounds);
    for (k += rounds * 16; k < words; ++k, rotation = (rotation + 1) & 15)
        sum += rotated(bytes + 2 * k, rotation);
    return rotation;
}

// On a real DOS a block may lie where the program reaches it only through
// the far calls: there every sum is read a sector's view at a time, of the
// program's own memory too, which far_view hands over as it stands. On the
// emulated PC a block is plain memory, one view, with no fold of the lanes
// between.
static uint32_t checksum_from(uint32_t sum, uint32_t offset, far_block buffer, uint16_t length,
                              rounds_fn rounds_of) {
    unsigned rotation = (offset / 2) & 15;
#ifdef KORVELT_REAL_MODE
    uint8_t copy[SECTOR_SIZE];
    for (uint16_t words = length / 2; words != 0;) {
        uint16_t n = words < SECTOR_SIZE / 2 ? words : (uint16_t)(SECTOR_SIZE / 2);
        rotation =
            sum_view(sum, (const uint8_t*)far_view(buffer, copy, (uint16_t)(2 * n)), n, rotation, rounds_of);
        buffer = buffer + 2u * n;
        words = (uint16_t)(words - n);
    }
#else
    sum_view(sum, (const uint8_t*)buffer.address(), length / 2u, rotation, rounds_of);
#endif
    return sum;
}

// The program's own memory, only read.
static far_block of_memory(const void* buffer) { return far_block(const_cast<void*>(buffer)); }

uint32_t word_checksum_from(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    return checksum_from(sum, offset, of_memory(buffer), length, rounds_fast);
}

uint32_t word_checksum_from(uint32_t sum, uint32_t offset, far_block buffer, uint16_t length) {
    return checksum_from(sum, offset, buffer, length, rounds_fast);
}

uint32_t word_checksum_plain(uint32_t sum, uint32_t offset, const void* buffer, uint16_t length) {
    return checksum_from(sum, offset, of_memory(buffer), length, rounds_plain);
}

uint32_t word_checksum(const void* buffer, uint16_t length) {
    return word_checksum_from(0, 0, buffer, length);
}

#if defined(__x86_64__) && !defined(KORVELT_REAL_MODE)
// Four sectors' lanes are added up together: a sector's own fold of its
// lanes costs a fifth of its sum.
__attribute__((target("avx2"))) static void sectors_avx2(const uint8_t* at, uint16_t count, uint32_t* sums) {
    enum { ROUNDS = SECTOR_SIZE / 32 };
    uint16_t i = 0;
    for (; i + 4 <= count; i += 4, at += 4 * SECTOR_SIZE) {
        const __m256i s01 = _mm256_hadd_epi32(lanes_avx2(at, ROUNDS), lanes_avx2(at + SECTOR_SIZE, ROUNDS));
        const __m256i s23 =
            _mm256_hadd_epi32(lanes_avx2(at + 2 * SECTOR_SIZE, ROUNDS), lanes_avx2(at + 3 * SECTOR_SIZE, ROUNDS));
        const __m256i s = _mm256_hadd_epi32(s01, s23);
        const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        _mm_storeu_si128((__m128i*)(sums + i), _mm_add_epi32(four, _mm_set1_epi32(ROUNDS * 16 * 0x8000)));
    }
    for (; i < count; ++i, at += SECTOR_SIZE) sums[i] = rounds_avx2(at, ROUNDS);
}
#endif

void sector_sums(far_block sectors, uint16_t count, uint32_t* sums) {
#if defined(__x86_64__) && !defined(KORVELT_REAL_MODE)
    if ((uint32_t)count * (SECTOR_SIZE / 32) >= AVX2_ROUNDS && has_avx2())
        return sectors_avx2((const uint8_t*)sectors.address(), count, sums);
#endif
    for (uint16_t i = 0; i < count; ++i)
        sums[i] = word_checksum_from(0, 0, sectors + (uint32_t)i * SECTOR_SIZE, SECTOR_SIZE);
}

uint32_t record_sum_of(uint32_t sum, const uint8_t* record_sum_field) {
    const unsigned word = offsetof(check_record, record_sum) / 2;
    return sum - rotated(record_sum_field, word & 15) - rotated(record_sum_field + 2, (word + 1) & 15);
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
