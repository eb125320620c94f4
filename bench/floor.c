/* The floor of a test: the reads KORVELT makes and the sums it takes,
   without KORVELT. Reads each piece of data of the image (a file, or a
   sector) with pread, in reads of at most 61440 bytes into one buffer as
   KORVELT reads through its work buffer, takes the rotating word sum of
   each and prints their total. A piece is one or more runs of bytes,
   offset and length, one after the other in the data; a file name (with
   a slash) in place of a piece makes the pieces after it that file's.

     floor IMAGE OFFSET:LENGTH[,OFFSET:LENGTH...]... [/FILE PIECE...]      */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { PIECE = 61440 };
static uint8_t buffer[PIECE];

/* Word k of an extent rotated left by k mod 16 and summed; `offset` is the
   piece's place in its extent (even). Whole rounds of 16 words are summed
   lane by lane, so that every lane has a fixed rotation. */
static uint32_t word_sum(uint32_t sum, uint32_t offset, const uint8_t* p, uint32_t n) {
    uint32_t words = n / 2, k = 0, lanes[16] = {0};
    unsigned r = (offset / 2) & 15;
    for (; k < words && r != 0; ++k, r = (r + 1) & 15) {
        uint16_t w = (uint16_t)(p[2 * k] | p[2 * k + 1] << 8);
        sum += (uint16_t)(w << r | w >> (16 - r));
    }
    for (; k + 16 <= words; k += 16)
        for (unsigned j = 0; j < 16; ++j) {
            uint16_t w = (uint16_t)(p[2 * (k + j)] | p[2 * (k + j) + 1] << 8);
            lanes[j] += (uint16_t)(j ? w << j | w >> (16 - j) : w);
        }
    for (unsigned j = 0; j < 16; ++j) sum += lanes[j];
    for (; k < words; ++k, r = (r + 1) & 15) {
        uint16_t w = (uint16_t)(p[2 * k] | p[2 * k + 1] << 8);
        sum += (uint16_t)(r ? w << r | w >> (16 - r) : w);
    }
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
