// SPDX-License-Identifier: MIT
/* The floor of a scan: the whole image read with one pread of 1 MiB after
   the other into one buffer, and nothing else done with it.

     preads IMAGE                                                          */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

enum { PIECE = 1 << 20 };
static unsigned char buffer[PIECE];

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: preads IMAGE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return 2;
    for (off_t at = 0;; at += PIECE) {
        ssize_t n = pread(fd, buffer, PIECE, at);
        if (n < 0) return 1;
        if (n < PIECE) break;
    }
    return 0;
}
