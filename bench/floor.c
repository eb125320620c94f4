// SPDX-License-Identifier: MIT
/* The floor of a test: the reads KORVELT makes and the sums it takes,
   without KORVELT. Reads each piece of data of the image (a file, or a
   sector) with pread, in reads of at most 61440 bytes into one buffer as
   KORVELT reads through its work buffer, takes the rotating word sum of
   each, at the speed of memory (AVX2, else SSE2), and prints their total. A piece is one or more runs of
   bytes, offset and length, one after the other in the data; a file name (with a slash) in place of a piece
   makes the pieces after it that file's.

     floor IMAGE OFFSET:LENGTH[,OFFSET:LENGTH...]... [/FILE PIECE...]      */
#include <fcntl.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { PIECE = 61440 };
static uint8_t buffer[PIECE];

static uint16_t rotated(const uint8_t* p, unsigned r) {
    uint16_t w = (uint16_t)(p[0] | p[1] << 8);
    return (uint16_t)(r ? w << r | w >> (16 - r) : w);
}

/* Rounds of 16 words, word j of each rotated by j, at the speed of memory:
   w rotated by j is the low half of w * 2^j or'd with its high half; the
   rotated words, less 8000h so that they fit a signed word, are added in
   pairs (pmaddwd) and what was taken off is added back. */
__attribute__((target("avx2"))) static uint32_t rounds_avx2(const uint8_t* p, uint32_t rounds) {
    const __m256i by =
        _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, (short)32768);
    const __m256i bias = _mm256_set1_epi16((short)0x8000), ones = _mm256_set1_epi16(1);
    __m256i a = _mm256_setzero_si256();
    for (uint32_t r = 0; r < rounds; ++r, p += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)p);
        x = _mm256_or_si256(_mm256_mullo_epi16(x, by), _mm256_mulhi_epu16(x, by));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_xor_si256(x, bias), ones));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(s) + rounds * 16 * 0x8000u;
}

static uint32_t rounds_sse2(const uint8_t* p, uint32_t rounds) {
    const __m128i low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    const __m128i high = _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, (short)32768);
    const __m128i bias = _mm_set1_epi16((short)0x8000), ones = _mm_set1_epi16(1);
    __m128i a = _mm_setzero_si128();
    for (uint32_t r = 0; r < rounds; ++r, p += 32) {
        __m128i x = _mm_loadu_si128((const __m128i*)p), y = _mm_loadu_si128((const __m128i*)(p + 16));
        x = _mm_or_si128(_mm_mullo_epi16(x, low), _mm_mulhi_epu16(x, low));
        y = _mm_or_si128(_mm_mullo_epi16(y, high), _mm_mulhi_epu16(y, high));
        a = _mm_add_epi32(a, _mm_madd_epi16(_mm_xor_si128(x, bias), ones));
        a = _mm_add_epi32(a, _mm_madd_epi16(_mm_xor_si128(y, bias), ones));
    }
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(a) + rounds * 16 * 0x8000u;
}

/* Word k of an extent rotated left by k mod 16 and summed; `offset` is the
   piece's place in its extent (even). */
static uint32_t word_sum(uint32_t sum, uint32_t offset, const uint8_t* p, uint32_t n) {
    uint32_t words = n / 2, k = 0;
    unsigned r = (offset / 2) & 15;
    for (; k < words && r != 0; ++k, r = (r + 1) & 15) sum += rotated(p + 2 * k, r);
    const uint32_t rounds = (words - k) / 16;
    sum += __builtin_cpu_supports("avx2") ? rounds_avx2(p + 2 * k, rounds) : rounds_sse2(p + 2 * k, rounds);
    for (k += rounds * 16; k < words; ++k, r = (r + 1) & 15) sum += rotated(p + 2 * k, r);
    return sum;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: floor IMAGE OFFSET:LENGTH[,OFFSET:LENGTH...]... [/FILE PIECE...]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return 2;
    uint32_t total = 0;
    for (int i = 2; i < argc; ++i) {
        if (strchr(argv[i], '/')) {
            close(fd);
            if ((fd = open(argv[i], O_RDONLY)) < 0) return 2;
            continue;
        }
        uint32_t sum = 0, at = 0;
        for (char* run = argv[i]; *run;) {
            long long offset = strtoll(run, &run, 10), length = strtoll(run + 1, &run, 10);
            if (*run == ',') ++run;
            for (long long done = 0; done < length;) {
                uint32_t n = length - done < PIECE ? (uint32_t)(length - done) : PIECE;
                if (pread(fd, buffer, n, offset + done) != (ssize_t)n) return 1;
                sum = word_sum(sum, at, buffer, n);
                done += n;
                at += n;
            }
        }
        total += sum;
    }
    printf("%08x\n", (unsigned)total);
    return 0;
}
