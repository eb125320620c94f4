// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "pc/common/reasons.h"
#include "pc/common/report.h"
#include "pc/host/terminal.h"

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
// The reason of the program's last failed request comes before the
// program's next text on the error stream: that text reports the failure.
// Standard output first means the program went on.
void put(int stream, const void* bytes, size_t count) {
    FILE* file = stream_file(stream);
    if (stream == CON_ERR) {
        pc::flush_output();
        if (std::optional<std::string> why = pc::reasons().take()) pc::report(*why);
    } else {
        pc::reasons().forget();
    }
    errno = 0;
    if (count && fwrite(bytes, 1, count, file) != count) note_failure(file);
}

// One conversion of the format (with `longs` l modifiers), its text
// appended to `out`.
void convert(const char* one_format, char conversion, int longs, va_list& args, std::string& out) {
    char text[512];
    int n = 0;
    const bool is_signed = conversion == 'd' || conversion == 'i';
    if (conversion == 's')
        n = snprintf(text, sizeof text, one_format, va_arg(args, const char*));
    else if (conversion == 'c')
        n = snprintf(text, sizeof text, one_format, va_arg(args, int));
    else if (!strchr("diuxX", conversion))
        return;
    else if (longs == 0)
        n = is_signed ? snprintf(text, sizeof text, one_format, va_arg(args, int))
                      : snprintf(text, sizeof text, one_format, va_arg(args, unsigned));
    else if (longs == 1)
        n = is_signed ? snprintf(text, sizeof text, one_format, va_arg(args, long))
                      : snprintf(text, sizeof text, one_format, va_arg(args, unsigned long));
    else
        n = is_signed ? snprintf(text, sizeof text, one_format, va_arg(args, long long))
                      : snprintf(text, sizeof text, one_format, va_arg(args, unsigned long long));
    if (n > 0) out.append(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

// The format's own bytes as they stand (its line ends, its bell), and each
// argument shown safely: the arguments carry what comes from a disk or the
// environment (labels, file names, COMSPEC), the format never does.
std::string format_for_terminal(FILE* stream, const char* format, va_list& args) {
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        while (*p && strchr("-+ #0123456789.", *p)) ++p;
        int longs = 0;
        for (; *p == 'l'; ++p) ++longs;
        if (*p == '%' || !*p) {
            if (*p) ++p;
            out += '%';
            continue;
        }
        std::string one_format(start, size_t(p - start + 1));
        std::string piece;
        convert(one_format.c_str(), *p++, longs, args, piece);
        pc::show_safely(piece, stream);
        out += piece;
    }
    return out;
}

}   // namespace

void con_write(int stream, const char* text) { put(stream, text, strlen(text)); }

void con_write_bytes(int stream, const void* bytes, size_t count) { put(stream, bytes, count); }

void con_printf(int stream, const char* format, ...) {
    FILE* file = stream_file(stream);
    va_list args;
    va_start(args, format);
    if (isatty(fileno(file))) {
        std::string text = format_for_terminal(file, format, args);
        va_end(args);
        put(stream, text.data(), text.size());
        return;
    }
    // Longer than any message of the program.
    static char buffer[4096];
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
