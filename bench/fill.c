// SPDX-License-Identifier: MIT
/* Writes a disk image for the scan benchmarks: SIZE bytes of pseudo-random
   data (a fixed seed, so every run gets the same image), in which every
   512-byte sector may start with what the emergency scan tests first.

     fill random SIZE FILE       nothing but random bytes
     fill first SIZE FILE        every sector starts with the header's first byte
     fill header SIZE FILE       every sector starts with the whole header text
                                 and its NUL; the record sums are wrong
     fill header80 SIZE FILE     the same with the record's drive byte 80h too,
                                 so that every sector's record is summed
     fill zeros SIZE FILE        zeros, every block of them written
     fill hole SIZE FILE         one hole of SIZE bytes: nothing written */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { SECTOR = 512, CHUNK = 1 << 20, DRIVE_BYTE = 0x2C };
static const char HEADER[] = "KORVELT Mar 10, 1992 - checksum file.\x1A";

static uint64_t state = 0x9E3779B97F4A7C15u;
static uint64_t next(void) { /* xorshift64* */
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Du;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: fill random|first|header|header80|zeros|hole SIZE FILE\n");
        return 2;
    }
    const char* kind = argv[1];
    unsigned long long size = strtoull(argv[2], 0, 10);
    FILE* out = fopen(argv[3], "wb");
    if (!out || size % SECTOR) return 2;
    if (strcmp(kind, "hole") == 0)
        return ftruncate(fileno(out), (off_t)size) == 0 && fclose(out) == 0 ? 0 : 1;
    const int zeros = strcmp(kind, "zeros") == 0;
    static uint8_t chunk[CHUNK];
    for (unsigned long long done = 0; done < size;) {
        size_t n = size - done < CHUNK ? (size_t)(size - done) : CHUNK;
        for (size_t i = 0; i < n && !zeros; i += 8) {
            uint64_t r = next();
            memcpy(chunk + i, &r, 8);
        }
        for (size_t at = 0; at < n; at += SECTOR) {
            if (strcmp(kind, "first") == 0) chunk[at] = (uint8_t)HEADER[0];
            if (strncmp(kind, "header", 6) == 0) memcpy(chunk + at, HEADER, sizeof HEADER);
            if (strcmp(kind, "header80") == 0) chunk[at + DRIVE_BYTE] = 0x80;
        }
        if (fwrite(chunk, 1, n, out) != n) return 1;
        done += n;
    }
    return fclose(out) == 0 ? 0 : 1;
}
