// SPDX-License-Identifier: MIT
// Text as korvelt-inspect shows it: bytes from a disk in the DOS character
// set, DOS dates and times, attributes, sizes and hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inspect {

// Code page 437 as UTF-8: the characters a DOS PC shows for these bytes;
// control characters stay control characters.
std::string cp437_to_utf8(std::string_view bytes);

// Disk text for a person. On a terminal, control characters show as '?'
// (a label or a name must not be able to move the cursor or ring the bell)
// and bytes from 80h on as the DOS characters; elsewhere the bytes pass as
// they are, as korvelt writes them.
std::string shown(std::string_view bytes, bool terminal);

// A volume label as DOS gives it, in NAME.EXT form ("DEMO DIS.K"), with
// the label a person typed beside it.
std::string shown_label(std::string_view label, bool terminal);

// The text of a record field: up to its first NUL or its end.
std::string_view field_text(const void* field, size_t size);

std::string hex_bytes(const uint8_t* bytes, size_t count, char separator = ' ');
// "0x0001A2B3", "80h".
std::string hex32(uint32_t v);
std::string hex8h(uint8_t v);
std::string hex16h(uint16_t v);

// DOS file date and time as "1996-03-15" and "10:00:00"; none when a part
// is out of range (month 0, hour 24, ...).
std::optional<std::string> dos_date(uint16_t date);
std::optional<std::string> dos_time(uint16_t time);
// Both, "1996-03-15 10:00:00", or a note of what is wrong with them.
std::string dos_stamp(uint16_t date, uint16_t time);

// "read-only hidden system archive" for the bits set; "none" for 0.
std::string attribute_names(uint8_t attrib);

// "39.3 MiB", "1.44 MB" ... for a person: bytes in binary units.
std::string human_size(uint64_t bytes);

// The NUL-terminated bytes of a record field kept for JSON: UTF-8 from code page 437.
std::string json_text(const void* field, size_t size);

}   // namespace inspect
