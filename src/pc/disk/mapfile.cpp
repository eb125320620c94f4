// SPDX-License-Identifier: MIT
#include "pc/disk/mapfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "pc/common/number.h"
#include "pc/common/unique_fd.h"

namespace pc {

namespace {

// As ddrescue reads its numbers (scanf's %lli): 0x hexadecimal, a leading
// 0 octal, else decimal; no sign.
std::optional<uint64_t> ddrescue_number(std::string_view t) {
    unsigned base = 10;
    // The size test leaves a bare "0x" to the octal branch, so a prefix with no digits is not
    // taken as hexadecimal.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() > 1 && t[0] == '0') {
        // "010" goes on as "10" in base 8, which is 8. A lone "0" stays decimal, since stripping
        // it would leave nothing to parse.
        base = 8;
        t.remove_prefix(1);
    }
    return parse_number(t, base);
}

// Newline is absent because parse() has already split at it; '\r' counts, so a CRLF line leaves no
// stray character on its last word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of one line, a comment ('#' at its start or after a blank) cut off.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into the caller's text and stay valid only as long as it does.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool one_of(std::string_view word, std::string_view chars) {
    return word.size() == 1 && chars.find(word[0]) != std::string_view::npos;
}

std::string quoted(std::string_view w) { return "'" + std::string(w) + "'"; }

}   // namespace

std::optional<RescueMap> RescueMap::parse(const std::string& text, std::string& error) {
    // The first line with words is the status line, and each later one is a block. The status
    // line's values are checked but not kept.
    RescueMap map;
    bool have_status_line = false;
    // None until the first block is read, so that block may start at any position.
    std::optional<uint64_t> next_pos;
    size_t line_no = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        // Counted before blank and comment lines are skipped, so that errors give the line's
        // number in the file.
        ++line_no;
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        std::vector<std::string_view> w = words(line);
        if (w.empty()) continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return std::nullopt;
        };
        if (!have_status_line) {
            // current position, current status, and (since ddrescue 1.20) the pass
            if (w.size() < 2 || w.size() > 3) return fail("expected the status line 'pos status [pass]'");
            if (!ddrescue_number(w[0])) return fail(quoted(w[0]) + " is not a position");
            if (!one_of(w[1], "?*/-FG+")) return fail(quoted(w[1]) + " is not a rescue status");
            if (w.size() == 3) {
                auto pass = ddrescue_number(w[2]);
                if (!pass || *pass == 0) return fail(quoted(w[2]) + " is not a pass number");
            }
            have_status_line = true;
            continue;
        }
        if (w.size() != 3) return fail("expected a block 'pos size status'");
        auto pos = ddrescue_number(w[0]);
        auto size = ddrescue_number(w[1]);
        if (!pos) return fail(quoted(w[0]) + " is not a position");
        if (!size) return fail(quoted(w[1]) + " is not a size");
        if (!one_of(w[2], "?*/-+")) return fail(quoted(w[2]) + " is not a block status");
        // Tested by subtraction, before the sums below, which therefore cannot wrap.
        if (*size > UINT64_MAX - *pos) return fail("the block runs past the largest position");
        // With gaps and overlaps refused, finished_ stays in ascending order without overlap, as
        // the merging below needs.
        if (next_pos && *pos != *next_pos) return fail("the block does not start where the one before ends");
        next_pos = *pos + *size;
        // Blocks not finished have still moved next_pos on, so they count for the continuity
        // check.
        if (w[2] != "+" || *size == 0) continue;
        // "0 0x200 +" then "0x200 0x200 +" become the one area 0 to 0x400, end excluded.
        if (!map.finished_.empty() && map.finished_.back().second == *pos)
            map.finished_.back().second = *pos + *size;
        else
            map.finished_.emplace_back(*pos, *pos + *size);
    }
    if (!have_status_line) {
        error = "no status line";
        return std::nullopt;
    }
    return map;
}

std::optional<RescueMap> RescueMap::load(const std::string& path, std::string& error) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    UniqueFd fd = open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "'" + path + "' is not a regular file";
        return std::nullopt;
    }
    std::unique_ptr<std::FILE, Closer> file(fdopen(fd.get(), "rb"));
    if (!file) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    // The stream owns the descriptor once fdopen succeeds; keeping it here too would close it
    // twice. On failure above, fd still closes it.
    fd.release();
    std::string text;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    // fread returns 0 at the end and on an error alike; without this test a partly read file could
    // pass as a shorter map.
    if (std::ferror(file.get())) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    std::string why;
    auto map = parse(text, why);
    if (!map) error = "'" + path + "' " + why;
    return map;
}

bool RescueMap::rescued(uint64_t offset, uint64_t bytes) const {
    // Adjacent areas are merged, so a rescued range lies inside one of them.
    for (const auto& [begin, end] : finished_) {
        // offset <= end is tested first so that end - offset cannot wrap. In an area 0 to 0x400,
        // 0x100 bytes at 0x300 fit and 0x101 do not.
        if (begin <= offset && offset <= end && bytes <= end - offset) return true;
    }
    return false;
}

}   // namespace pc
