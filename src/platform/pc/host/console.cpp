#include "platform/console.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

FILE* stream_file(int stream) { return stream == CON_OUT ? stdout : stderr; }

}   // namespace

void con_write(int stream, const char* text) { fputs(text, stream_file(stream)); }

void con_write_bytes(int stream, const void* bytes, size_t count) {
    fwrite(bytes, 1, count, stream_file(stream));
}

void con_printf(int stream, const char* format, ...) {
    // Longer than any message of the program.
    static char buffer[4096];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    size_t count = (size_t)length < sizeof buffer ? (size_t)length : sizeof buffer - 1;
    fwrite(buffer, 1, count, stream_file(stream));
}
