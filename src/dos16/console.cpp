// SPDX-License-Identifier: MIT
// The console through DOS: INT 21h 40h on handles 1 and 2, byte for byte,
// each text as it is written. A write that fails or falls short ends the
// run with status 1, as on the emulated PC. On the console, control
// characters inside con_printf's arguments show as '?': ESC sequences in a
// volume label would reach ANSI.SYS as commands.
#include "platform/console.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "platform/dos.h"

void con_write_bytes(int stream, const void* bytes, size_t count) {
    if (count && dos_write(stream, bytes, (uint16_t)count) != (int)count) dos_exit(1);
}

void con_write(int stream, const char* text) { con_write_bytes(stream, text, strlen(text)); }

namespace {

// The stream is the console, not a file or another device.
bool is_console(int stream) {
    uint16_t info = 0;
    return dos_device_info(stream, &info) == 0 && (info & DEVICE_CHARACTER) &&
           (info & (DEVICE_CONSOLE_OUTPUT | DEVICE_CONSOLE_INPUT));
}

// Collects a text for one write: the program's texts are short.
struct printer {
    int stream;
    bool on_console;
    size_t used;
    char buffer[128];

    void flush() {
        con_write_bytes(stream, buffer, used);
        used = 0;
    }
    void put(char c) {
        if (used == sizeof buffer) flush();
        buffer[used++] = c;
    }
    // Text that comes from a disk or the environment.
    void show(char c) {
        bool control = (unsigned char)c < 0x20 || c == 0x7F;
        put(on_console && control ? '?' : c);
    }
    void show(const char* s) {
        while (*s) show(*s++);
    }
    void number(uint32_t value, unsigned base) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value);
        while (n) put(digits[--n]);
    }
};

}   // namespace

// The conversions %s, %c, %u, %d, %x and %%, without widths.
void con_printf(int stream, const char* format, ...) {
    printer out;
    out.stream = stream;
    out.on_console = is_console(stream);
    out.used = 0;
    va_list args;
    va_start(args, format);
    for (const char* f = format; *f; ++f) {
        if (*f != '%' || !f[1]) {
            out.put(*f);
            continue;
        }
        switch (*++f) {
            case 's': out.show(va_arg(args, const char*)); break;
            case 'c': out.show((char)va_arg(args, int)); break;
            case 'u': out.number(va_arg(args, unsigned), 10); break;
            case 'x': out.number(va_arg(args, unsigned), 16); break;
            case 'd': {
                int v = va_arg(args, int);
                if (v < 0) out.put('-');
                out.number(v < 0 ? 0u - (unsigned)v : (unsigned)v, 10);
                break;
            }
            default: out.put(*f); break;
        }
    }
    va_end(args);
    out.flush();
}
