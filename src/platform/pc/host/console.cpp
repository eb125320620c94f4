#include "platform/console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/pc/host/terminal.h"

namespace {

FILE* stream_file(int stream) { return stream == CON_OUT ? stdout : stderr; }

// The first failure of each stream, an errno value; 0 while none failed.
int out_error = 0, err_error = 0;

void note_failure(FILE* file) {
    int& error = file == stdout ? out_error : err_error;
    if (!error) error = errno ? errno : EIO;
}

// Standard output, buffered when it is no terminal, goes out before the
// error stream's text, so that both in one file keep the order of events.
void put(int stream, const void* bytes, size_t count) {
    FILE* file = stream_file(stream);
    if (stream == CON_ERR) pc::flush_output();
    errno = 0;
    if (count && fwrite(bytes, 1, count, file) != count) note_failure(file);
}

}   // namespace

void con_write(int stream, const char* text) { put(stream, text, strlen(text)); }

void con_write_bytes(int stream, const void* bytes, size_t count) { put(stream, bytes, count); }

void con_printf(int stream, const char* format, ...) {
    // Longer than any message of the program.
    static char buffer[4096];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    size_t count = (size_t)length < sizeof buffer ? (size_t)length : sizeof buffer - 1;
    put(stream, buffer, count);
}

namespace pc {

void flush_output() {
    errno = 0;
    if (fflush(stdout) != 0) note_failure(stdout);
}

bool close_streams() {
    flush_output();
    if (ferror(stdout)) note_failure(stdout);
    if (ferror(stderr)) note_failure(stderr);
    if (!out_error && !err_error) return true;
    if (out_error && !err_error)
        fprintf(stderr, "korvelt: cannot write standard output: %s\n", strerror(out_error));
    return false;
}

}   // namespace pc
