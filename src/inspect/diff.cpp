// SPDX-License-Identifier: MIT
#include "inspect/diff.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "inspect/text.h"
#include "pc/common/sha256.h"

namespace inspect {

using json::Value;

namespace {

constexpr unsigned LINE_BYTES = 8;
// Text lines shown for one region, but with --full; the JSON has every
// changed byte.
constexpr unsigned MAX_LINES = 16;

// One side of a diff line: the region's bytes of the line in hex, then as
// characters, blanks where the line runs outside the region.
std::string side(const uint8_t* s, unsigned line, const Region& g) {
    std::string hex, chars;
    for (unsigned i = line; i < line + LINE_BYTES; ++i) {
        const bool inside = i >= g.offset && i < unsigned(g.offset) + g.size;
        hex += inside ? hex_bytes(s + i, 1) + " " : "   ";
        chars += !inside ? ' ' : s[i] >= 0x20 && s[i] < 0x7F ? char(s[i]) : '.';
    }
    return hex + " " + chars;
}

// The value of a small field: a number read little-endian.
std::string field_number(const uint8_t* s, const Region& g) {
    uint32_t v = 0;
    for (unsigned i = g.size; i-- > 0;) v = v << 8 | s[g.offset + i];
    return std::to_string(v) + (g.size == 1 ? " (" + hex8h(uint8_t(v)) + ")" : "");
}

bool is_number_field(const Region& g) {
    return g.size <= 4 && g.size != 3 && g.name.find("signature") == std::string::npos &&
           g.name.find("jump") == std::string::npos && g.name.find("BS_VolID") == std::string::npos;
}

bool is_text_field(const Region& g) {
    for (const char* name : {"BS_OEMName", "BS_VolLab", "BS_FilSysType", "name"})
        if (g.name.find(name) != std::string::npos) return true;
    return false;
}

}   // namespace

std::vector<Region> changed_regions(const uint8_t* before, const uint8_t* after,
                                    const std::vector<Region>& regions) {
    std::vector<Region> out;
    for (const Region& g : regions)
        for (unsigned i = g.offset; i < unsigned(g.offset) + g.size; ++i)
            if (before[i] != after[i]) {
                out.push_back(g);
                break;
            }
    return out;
}

void report_diff(Report& r, const uint8_t* before, const uint8_t* after, const std::vector<Region>& regions,
                 Sides names) {
    auto list = r.list("diff", "");
    for (const Region& g : changed_regions(before, after, regions)) {
        auto e = r.entry("");
        const unsigned end = unsigned(g.offset) + g.size;
        unsigned changed = 0;
        Value runs = Value::array();
        for (unsigned i = g.offset; i < end;) {
            if (before[i] == after[i]) {
                ++i;
                continue;
            }
            unsigned j = i;
            while (j < end && before[j] != after[j]) ++j;
            Value run = Value::object();
            run.set("offset", Value::of(i));
            run.set(names.before, Value::of(hex_bytes(before + i, j - i, 0)));
            run.set(names.after, Value::of(hex_bytes(after + i, j - i, 0)));
            runs.push(run);
            changed += j - i;
            i = j;
        }
        r.field("region", "", Value::of(g.name));
        r.field("offset", "", Value::of(g.offset));
        r.field("size", "", Value::of(g.size));
        r.field("changed_bytes", "", Value::of(changed));
        r.field("runs", "", runs);
        // A digest of each side names the region's bytes exactly, for a
        // list of known boot codes or a report, without the bytes themselves.
        const std::string digest_before = pc::sha256_hex(before + g.offset, g.size);
        const std::string digest_after = pc::sha256_hex(after + g.offset, g.size);
        r.field(std::string(names.before) + "_sha256", "", Value::of(digest_before));
        r.field(std::string(names.after) + "_sha256", "", Value::of(digest_after));
        std::string head = g.name + " (" + hex16h(g.offset) + "-" + hex16h(uint16_t(end - 1)) + "): ";
        if (is_number_field(g))
            head += field_number(before, g) + " -> " + field_number(after, g);
        else if (is_text_field(g))
            head +=
                "\"" +
                shown(std::string(reinterpret_cast<const char*>(before) + g.offset, g.size), r.terminal()) +
                "\" -> \"" +
                shown(std::string(reinterpret_cast<const char*>(after) + g.offset, g.size), r.terminal()) +
                "\"";
        else
            head += std::to_string(changed) + " of " + std::to_string(g.size) + " bytes changed";
        r.line(head);
        const size_t width = std::max(strlen(names.before), strlen(names.after));
        const auto digest_line = [&](const char* name, const std::string& digest) {
            std::string line = std::string("  SHA-256 ") + name;
            line.resize(10 + width + 2, ' ');
            r.line(line + digest);
        };
        digest_line(names.before, digest_before);
        digest_line(names.after, digest_after);
        unsigned shown_lines = 0, lines = 0;
        for (unsigned line = g.offset / LINE_BYTES * LINE_BYTES; line < end; line += LINE_BYTES) {
            bool differs = false;
            for (unsigned i = line; i < line + LINE_BYTES && i < end; ++i)
                differs = differs || (i >= g.offset && before[i] != after[i]);
            if (!differs) continue;
            ++lines;
            if (shown_lines == MAX_LINES && !r.full()) continue;
            if (shown_lines++ == 0) {
                std::string head = std::string("  offset  ") + names.before;
                head.resize(46, ' ');
                r.line(head + names.after);
            }
            r.line("  " + hex16h(uint16_t(line)) + "   " + side(before, line, g) + "   " +
                   side(after, line, g));
        }
        if (lines > shown_lines) r.line("  ... and " + std::to_string(lines - shown_lines) + " more lines");
    }
}

void dump_sector(Report& r, const uint8_t* sector) {
    const Region whole{0, SECTOR_SIZE, ""};
    for (unsigned line = 0; line < SECTOR_SIZE; line += 2 * LINE_BYTES) {
        // side() gives the line's bytes, a blank and its characters.
        const std::string a = side(sector, line, whole), b = side(sector, line + LINE_BYTES, whole);
        const size_t hex = 3 * LINE_BYTES;
        r.line(hex16h(uint16_t(line)) + "  " + a.substr(0, hex) + " " + b.substr(0, hex) + " " +
               a.substr(hex + 1) + b.substr(hex + 1));
    }
}

void dump_sectors(Report& r, const uint8_t* before, const uint8_t* after, Sides names) {
    const Region whole{0, SECTOR_SIZE, ""};
    std::string head = std::string("  offset  ") + names.before;
    head.resize(46, ' ');
    r.line(head + names.after);
    for (unsigned line = 0; line < SECTOR_SIZE; line += LINE_BYTES) {
        const bool differs = memcmp(before + line, after + line, LINE_BYTES) != 0;
        r.line(std::string(differs ? "* " : "  ") + hex16h(uint16_t(line)) + "   " +
               side(before, line, whole) + "   " + side(after, line, whole));
    }
}

}   // namespace inspect
