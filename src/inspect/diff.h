// SPDX-License-Identifier: MIT
// The annotated byte diff of two sectors: every changed byte named by the
// region it lies in, the bytes side by side in hex and as characters.
#pragma once

#include <cstdint>
#include <vector>

#include "inspect/decode.h"
#include "inspect/report.h"

namespace inspect {

// The regions in which the two sectors differ.
std::vector<Region> changed_regions(const uint8_t* before, const uint8_t* after,
                                    const std::vector<Region>& regions);

// A list "diff" of the changed regions: in JSON each with its runs of
// changed bytes; in text each with the lines of 8 bytes that hold a change,
// recorded beside now, and the values of the fields a region is.
// `names` are the two sides' names: "recorded" and "now" in a check, "a"
// and "b" in a compare.
struct Sides {
    const char* before;
    const char* after;
};
void report_diff(Report& r, const uint8_t* before, const uint8_t* after, const std::vector<Region>& regions,
                 Sides names = {"recorded", "now"});

// Whole sectors in the text (--hex): one sector, 16 bytes a line with its
// offset and the bytes as characters; or two side by side, 8 bytes a line,
// each line that differs marked with '*'.
void dump_sector(Report& r, const uint8_t* sector);
void dump_sectors(Report& r, const uint8_t* before, const uint8_t* after, Sides names = {"recorded", "now"});

}   // namespace inspect
