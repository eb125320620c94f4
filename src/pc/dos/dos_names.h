// SPDX-License-Identifier: MIT
// DOS 8.3 names: a path component packed into directory form, the packed
// form turned back into NAME.EXT, and the wildcard match of a search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/interfaces/file_system.h"

namespace pc {

// ASCII upper case; other bytes unchanged.
inline uint8_t dos_upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

// A byte DOS accepts in a name (wildcards are not).
bool is_name_char(uint8_t c);

// Packs one component ("NAME.EXT", upper case taken) into directory form.
// Parts longer than 8 and 3 are cut, as DOS cuts them. With `wildcards`,
// '?' is kept and '*' fills the rest of its field with '?'. False for an
// empty name, a leading blank, a second dot or a byte DOS refuses.
bool pack_name(std::string_view component, bool wildcards, DirName& out);

// NAME.EXT: the name without trailing blanks, then a dot and the extension
// when the extension is not blank.
std::string unpack_name(const DirName& name);

// '?' in the pattern matches any byte, blank padding included.
bool name_matches(const DirName& pattern, const DirName& name);

}   // namespace pc
