// SPDX-License-Identifier: MIT
// JSON strings, as the files the machine writes for people and scripts
// hold them.
#pragma once

#include <string>
#include <string_view>

namespace pc {

// `text` as a JSON string with its quotes: quote, backslash and control
// characters escaped; UTF-8 kept, and each byte that is not part of a
// valid UTF-8 sequence given as U+FFFD, so the result is always valid.
std::string json_string(std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// none starts there (an ASCII byte is no sequence here).
size_t utf8_sequence(std::string_view text);

}   // namespace pc
