// SPDX-License-Identifier: MIT
#include "pc/common/json_text.h"

#include <cstdint>
#include <cstdio>

namespace pc {

// Over-long forms, surrogates and values above U+10FFFF are not valid.
size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](size_t i) { return uint8_t(s[i]); };
    const uint8_t b = byte(0);
    size_t n;
    uint32_t low;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, low = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, low = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, low = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    uint32_t value = b & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < low || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return n;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8_sequence(text.substr(i));
            out += n ? std::string(text.substr(i, n)) : std::string("\\ufffd");
            i += n ? n : 1;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

}   // namespace pc
