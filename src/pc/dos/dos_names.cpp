// SPDX-License-Identifier: MIT
#include "pc/dos/dos_names.h"

#include <cstring>

namespace pc {

namespace {

constexpr size_t NAME_LEN = 8;
constexpr size_t EXT_LEN = 3;

// Packs one field; false on a refused byte.
bool pack_field(std::string_view text, bool wildcards, uint8_t* field, size_t width) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t c = dos_upper(uint8_t(text[i]));
        if (wildcards && c == '*') {
            // The rest of the field matches anything; what follows the star
            // up to the dot is ignored, as DOS ignores it.
            for (size_t j = i; j < width; ++j) field[j] = '?';
            return true;
        }
        if (!(is_name_char(c) || (wildcards && c == '?'))) return false;
        if (i < width) field[i] = c;
    }
    return true;
}

}   // namespace

bool is_name_char(uint8_t c) {
    static const char refused[] = "\"*+,./:;<=>?[\\]|";
    return c >= 0x20 && !memchr(refused, c, sizeof refused - 1);
}

bool pack_name(std::string_view component, bool wildcards, DirName& out) {
    out.fill(' ');
    size_t dot = component.find('.');
    std::string_view name = component.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : component.substr(dot + 1);
    if (name.empty() || name[0] == ' ') return false;
    if (ext.find('.') != std::string_view::npos) return false;
    return pack_field(name, wildcards, out.data(), NAME_LEN) &&
           pack_field(ext, wildcards, out.data() + NAME_LEN, EXT_LEN);
}

std::string unpack_name(const DirName& name) {
    size_t n = NAME_LEN;
    while (n > 0 && name[n - 1] == ' ') --n;
    size_t e = EXT_LEN;
    while (e > 0 && name[NAME_LEN + e - 1] == ' ') --e;
    std::string out(name.begin(), name.begin() + n);
    if (e > 0) {
        out += '.';
        out.append(name.begin() + NAME_LEN, name.begin() + NAME_LEN + e);
    }
    return out;
}

bool name_matches(const DirName& pattern, const DirName& name) {
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

}   // namespace pc
