// SPDX-License-Identifier: MIT
#include "pc/dos/dos_search.h"

#include <cstring>

#include "pc/common/reasons.h"
#include "pc/dos/dos_names.h"
#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// The reserved part of the find buffer, laid out as DOS lays it out.
constexpr size_t STATE_DRIVE = 0x00;     // 1 = A; 0: no search
constexpr size_t STATE_PATTERN = 0x01;   // 11 bytes, '*' expanded
constexpr size_t STATE_MASK = 0x0C;
constexpr size_t STATE_INDEX = 0x0D;   // slot of the last match
constexpr size_t STATE_DIR = 0x0F;     // directory id (first cluster, 0 root)

// The index once a search has run out.
constexpr uint16_t EXHAUSTED = 0xFFFF;

struct Search {
    int drive = 0;
    DirName pattern{};
    uint8_t mask = 0;
    uint16_t dir = 0;
};

void save_state(const Search& s, uint16_t index, uint8_t* dta) {
    memset(dta + FIND_RESERVED, 0, FIND_ATTRIB - FIND_RESERVED);
    dta[STATE_DRIVE] = uint8_t(s.drive + 1);
    memcpy(dta + STATE_PATTERN, s.pattern.data(), s.pattern.size());
    dta[STATE_MASK] = s.mask;
    put16(dta + STATE_INDEX, index);
    put16(dta + STATE_DIR, s.dir);
}

void put_result(const DirEntry& e, uint8_t* dta) {
    dta[FIND_ATTRIB] = e.attrib;
    put16(dta + FIND_TIME, e.time);
    put16(dta + FIND_DATE, e.date);
    put32(dta + FIND_SIZE, e.size);
    // The name and its NUL, and the bytes after them as they were, as
    // MS-DOS leaves them: a longer name of an earlier search shows there.
    std::string name = unpack_name(e.name);
    memcpy(dta + FIND_NAME, name.c_str(), name.size() + 1);
}

// Scans `dir` from slot `index` on for the search's next match.
uint8_t scan(FileSystem& fs, const Search& s, uint32_t index, uint8_t* dta) {
    for (; index < EXHAUSTED; ++index) {
        Slot kind = Slot::end;
        DirEntry e;
        if (uint8_t error = fs.slot(s.dir, uint16_t(index), kind, e)) return error;
        if (kind == Slot::end) break;
        if (kind == Slot::skip || (e.attrib & ATTR_BITS) == ATTR_LONG_NAME) continue;
        if (!search_wants(s.mask, e.attrib) || !name_matches(s.pattern, e.name)) continue;
        save_state(s, uint16_t(index), dta);
        put_result(e, dta);
        return 0;
    }
    save_state(s, EXHAUSTED, dta);
    return DOS_NO_MORE_FILES;
}

}   // namespace

uint8_t drive_files(const DriveTable& drives, int drive, FileSystem*& out) {
    const Drive* d = drives.get(drive);
    if (!d) note_missing_drive(drives, drive);
    if (!d || !d->files) return DOS_PATH_NOT_FOUND;
    if (uint8_t error = d->files->check()) {
        // A volume whose boot record does not hold up is the program's to
        // repair: its sectors can still be read, recorded and written.
        const std::string why = d->files->check_failure();
        if (!why.empty())
            reasons().note(std::string(1, char('A' + drive)) + ": cannot be read: " + why +
                           (d->bios_drive == FIRST_HARD_DISK
                                ? " (korvelt -e, or -r with a copy on a host drive)"
                            : d->bios_drive >= 0 ? " (korvelt -r with a copy on a host drive)"
                                                 : ""));
        return error;
    }
    out = d->files.get();
    return 0;
}

uint8_t parent_directory(FileSystem& fs, const DosPath& path, uint16_t& dir) {
    dir = 0;
    for (size_t i = 0; i + 1 < path.parts.size(); ++i) {
        uint16_t child = 0;
        uint8_t error = fs.child_dir(dir, path.parts[i], child);
        if (error == DOS_FILE_NOT_FOUND) error = DOS_PATH_NOT_FOUND;
        if (error) return error;
        dir = child;
    }
    return 0;
}

uint8_t lookup_name(FileSystem& fs, uint16_t dir, const DirName& name, bool labels, uint16_t& index,
                    DirEntry& out) {
    for (uint32_t i = 0; i < EXHAUSTED; ++i) {
        Slot kind = Slot::end;
        if (uint8_t error = fs.slot(dir, uint16_t(i), kind, out)) return error;
        if (kind == Slot::end) break;
        if (kind == Slot::skip || (out.attrib & ATTR_BITS) == ATTR_LONG_NAME) continue;
        if ((out.attrib & ATTR_VOLUME) && !labels) continue;
        if (out.name != name) continue;
        index = uint16_t(i);
        return 0;
    }
    return DOS_FILE_NOT_FOUND;
}

bool search_wants(uint8_t mask, uint8_t attrib) {
    if (mask == ATTR_VOLUME) return (attrib & ATTR_VOLUME) != 0;
    if (attrib & ATTR_VOLUME) return (mask & ATTR_VOLUME) != 0;
    return (attrib & ~mask & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY)) == 0;
}

uint8_t search_first(const DriveTable& drives, std::string_view text, uint16_t mask, uint8_t* dta) {
    // A failed search leaves nothing for find next to go on with.
    dta[STATE_DRIVE] = 0;
    DosPath path;
    if (parse_dos_path(drives, text, true, path) != 0 || !path.named) return DOS_PATH_NOT_FOUND;
    FileSystem* fs = nullptr;
    if (uint8_t error = drive_files(drives, path.drive, fs)) return error;
    Search s;
    s.drive = path.drive;
    s.pattern = path.parts.back();
    s.mask = uint8_t(mask);
    // The label lives in the root, whatever directory the name gives.
    if (s.mask != ATTR_VOLUME)
        if (uint8_t error = parent_directory(*fs, path, s.dir)) return error;
    return scan(*fs, s, 0, dta);
}

uint8_t search_next(const DriveTable& drives, uint8_t* dta) {
    if (dta[STATE_DRIVE] == 0) return DOS_NO_MORE_FILES;
    Search s;
    s.drive = dta[STATE_DRIVE] - 1;
    memcpy(s.pattern.data(), dta + STATE_PATTERN, s.pattern.size());
    s.mask = dta[STATE_MASK];
    s.dir = get16(dta + STATE_DIR);
    uint16_t index = get16(dta + STATE_INDEX);
    if (index == EXHAUSTED) return DOS_NO_MORE_FILES;
    FileSystem* fs = nullptr;
    if (drive_files(drives, s.drive, fs) != 0) return DOS_NO_MORE_FILES;
    return scan(*fs, s, uint32_t(index) + 1, dta);
}

}   // namespace pc
