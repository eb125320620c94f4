// SPDX-License-Identifier: MIT
#include "inspect/text.h"

#include <cstdio>
#include <cstring>

namespace inspect {

namespace {

// Code page 437, bytes 80h to FFh.
const char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(char16_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[64];
    snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

}   // namespace

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        append_utf8(b < 0x80 ? char16_t(b) : CP437_HIGH[b - 0x80], out);
    }
    return out;
}

std::string shown(std::string_view bytes, bool terminal) {
    if (!terminal) return std::string(bytes);
    std::string out;
    for (char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        if (b < 0x20 || b == 0x7F)
            out += '?';
        else if (b >= 0x80)
            append_utf8(CP437_HIGH[b - 0x80], out);
        else
            out += ch;
    }
    return out;
}

std::string shown_label(std::string_view label, bool terminal) {
    if (label.empty()) return "(none)";
    std::string line = shown(label, terminal);
    if (label.size() > 8 && label[8] == '.')
        line += " (DOS's NAME.EXT form of the label " +
                shown(std::string(label.substr(0, 8)) + std::string(label.substr(9)), terminal) + ")";
    return line;
}

std::string_view field_text(const void* field, size_t size) {
    const char* p = static_cast<const char*>(field);
    const void* nul = memchr(p, 0, size);
    return std::string_view(p, nul ? size_t(static_cast<const char*>(nul) - p) : size);
}

std::string json_text(const void* field, size_t size) { return cp437_to_utf8(field_text(field, size)); }

std::string hex_bytes(const uint8_t* bytes, size_t count, char separator) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i && separator) out += separator;
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 15];
    }
    return out;
}

std::string hex32(uint32_t v) { return format("0x%08X", v); }
std::string hex8h(uint8_t v) { return format("%02Xh", v); }
std::string hex16h(uint16_t v) { return format("%04Xh", v); }

std::optional<std::string> dos_date(uint16_t date) {
    const unsigned day = date & 31, month = date >> 5 & 15, year = 1980 + (date >> 9);
    static const unsigned DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    return format("%04u-%02u-%02u", year, month, day);
}

std::optional<std::string> dos_time(uint16_t time) {
    const unsigned seconds = (time & 31) * 2, minutes = time >> 5 & 63, hours = time >> 11;
    if (seconds > 58 || minutes > 59 || hours > 23) return std::nullopt;
    return format("%02u:%02u:%02u", hours, minutes, seconds);
}

std::string dos_stamp(uint16_t date, uint16_t time) {
    auto d = dos_date(date);
    auto t = dos_time(time);
    if (d && t) return *d + " " + *t;
    return "not a valid date and time (date " + hex16h(date) + ", time " + hex16h(time) + ")";
}

std::string attribute_names(uint8_t attrib) {
    static const struct {
        uint8_t bit;
        const char* name;
    } NAMES[] = {{0x01, "read-only"}, {0x02, "hidden"},  {0x04, "system"}, {0x08, "volume-label"},
                 {0x10, "directory"}, {0x20, "archive"}, {0x40, "bit-6"},  {0x80, "bit-7"}};
    std::string out;
    for (const auto& n : NAMES)
        if (attrib & n.bit) out += (out.empty() ? "" : " ") + std::string(n.name);
    return out.empty() ? "none" : out;
}

std::string human_size(uint64_t bytes) {
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = double(bytes);
    int unit = -1;
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", v, UNITS[unit]);
    return text;
}

}   // namespace inspect
