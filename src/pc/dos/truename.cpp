// SPDX-License-Identifier: MIT
#include "pc/dos/truename.h"

#include "pc/dos/dos_names.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// The 128-byte buffer of INT 21h 60h, with its NUL.
constexpr size_t MAX_TEXT = 127;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}   // namespace

// Resolves a name to a drive and its parts from the root, working on text and the current
// directory without looking anything up on the disk. `out` is reset first and may be left half
// filled when an error is returned.
uint8_t parse_dos_path(const DriveTable& drives, std::string_view name, bool wildcards, DosPath& out) {
    out = DosPath{};
    out.drive = drives.current;
    if (name.size() >= 2 && name[1] == ':' && is_drive_letter(name[0])) {
        out.drive = dos_upper(uint8_t(name[0])) - 'A';
        name.remove_prefix(2);
    } else if (name.empty()) {
        return DOS_FILE_NOT_FOUND;
    }
    const Drive* drive = drives.get(out.drive);
    if (!drive) note_missing_drive(drives, out.drive);
    if (!drive) return DOS_PATH_NOT_FOUND;
    if (name.empty()) return DOS_FILE_NOT_FOUND;
    // A relative name starts from a copy of the current directory, so a later \"..\" shortens the
    // copy and not the drive's own.
    if (!is_separator(name[0])) out.parts = drive->cwd;

    size_t at = 0;
    while (at < name.size()) {
        if (is_separator(name[at])) {
            // A trailing separator, \".\" or \"..\" leaves this false; it ends true only when the
            // text ends in a packed name.
            out.named = false;
            ++at;
            continue;
        }
        size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string_view part = name.substr(at, end - at);
        bool last = end == name.size();
        // A bad part is a bad file name at the end, a bad path before it.
        uint8_t malformed = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
        at = end;
        out.named = false;
        if (part == ".") continue;
        if (part == "..") {
            if (out.parts.empty()) return DOS_PATH_NOT_FOUND;
            out.parts.pop_back();
            continue;
        }
        DirName packed;
        if (!pack_name(part, wildcards && last, packed)) return malformed;
        out.parts.push_back(packed);
        out.named = true;
    }
    // Measured on the resolved text, so a short relative name can fail in a deep current
    // directory, while parts cancelled by \"..\" cost nothing.
    if (path_text(out).size() > MAX_TEXT) return DOS_PATH_NOT_FOUND;
    return 0;
}

std::string path_text(const DosPath& path) {
    std::string out;
    out += char('A' + path.drive);
    out += ":\\";
    // Separators go only between parts, so the root keeps its single backslash, as in C:\\, and
    // other paths end without one.
    for (size_t i = 0; i < path.parts.size(); ++i) {
        if (i) out += '\\';
        out += unpack_name(path.parts[i]);
    }
    return out;
}

uint8_t truename(const DriveTable& drives, std::string_view name, std::string& out) {
    // A bare drive names its current directory, as "C:." does: DOS's
    // TRUENAME C: answers C:\ at the root.
    std::string current;
    if (name.size() == 2 && name[1] == ':' && is_drive_letter(name[0])) {
        current = std::string(name) + ".";
        // `name` is only a view, so the new text lives in `current`, declared outside this block
        // to last through the parse. Without the added dot, the parser would find nothing after
        // the colon and report file not found.
        name = current;
    }
    DosPath path;
    if (uint8_t error = parse_dos_path(drives, name, true, path)) return error;
    out = path_text(path);
    return 0;
}

}   // namespace pc
