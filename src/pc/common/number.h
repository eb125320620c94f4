// SPDX-License-Identifier: MIT
// The one parser of numbers in settings and files: digits of one base, no
// sign, no blanks, no overflow past a limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pc {

// None for an empty text, a byte that is no digit of `base` (2 to 16), or
// a value above `max`.
std::optional<uint64_t> parse_number(std::string_view text, unsigned base = 10, uint64_t max = UINT64_MAX);

}   // namespace pc
