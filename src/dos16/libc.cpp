// SPDX-License-Identifier: MIT
// The C library functions the program and the compiler call, built so
// that their loops do not turn back into calls of themselves. The string
// instructions take 32-bit addresses, as the compiler's own code does: a
// pointer past the program's segment faults there, as on any 386, rather
// than wrapping around into the program.
#include <stdlib.h>
#include <string.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    void* d = dst;
    __asm__ volatile("addr32 rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    unsigned char* d = (unsigned char*)dst;
    const unsigned char* s = (const unsigned char*)src;
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    unsigned char* d_end = d + n - 1;
    const unsigned char* s_end = s + n - 1;
    __asm__ volatile("std\n\taddr32 rep movsb\n\tcld" : "+D"(d_end), "+S"(s_end), "+c"(n) : : "memory");
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    void* d = dst;
    __asm__ volatile("addr32 rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (; n; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    for (const unsigned char* p = (const unsigned char*)s; n; --n, ++p)
        if (*p == (unsigned char)c) return (void*)p;
    return nullptr;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
        if (!*a) return 0;
    }
    return 0;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, (size_t)-1); }

// DOS ends every process through INT 21h 4Ch; nothing gets here.
void abort() {
    for (;;) __asm__ volatile("hlt");
}
}
