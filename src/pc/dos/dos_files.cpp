// SPDX-License-Identifier: MIT
#include "pc/dos/dos_files.h"

#include "pc/dos/dos_clock.h"
#include "pc/dos/dos_search.h"
#include "pc/dos/truename.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// A file name as open and create take it: no wildcards, a name at the end.
uint8_t parse_file_name(const DriveTable& drives, std::string_view text, DosPath& path) {
    if (uint8_t error = parse_dos_path(drives, text, false, path)) return error;
    return path.named ? 0 : DOS_PATH_NOT_FOUND;
}

}   // namespace

FileTable::Handle* FileTable::get(int handle) const {
    if (handle < FIRST_HANDLE || handle >= MAX_HANDLES) return nullptr;
    return handles_[handle].get();
}

uint8_t FileTable::free_handle(int& handle) const {
    for (int h = FIRST_HANDLE; h < MAX_HANDLES; ++h) {
        if (!handles_[h]) {
            handle = h;
            return 0;
        }
    }
    return DOS_TOO_MANY_FILES;
}

uint8_t FileTable::open_read(const DriveTable& drives, std::string_view text, int& handle) {
    DosPath path;
    if (uint8_t error = parse_file_name(drives, text, path)) return error;
    FileSystem* fs = nullptr;
    if (uint8_t error = drive_files(drives, path.drive, fs)) return error;
    uint16_t dir = 0;
    if (uint8_t error = parent_directory(*fs, path, dir)) return error;
    uint16_t index = 0;
    DirEntry entry;
    if (uint8_t error = lookup_name(*fs, dir, path.parts.back(), true, index, entry)) return error;
    if (entry.attrib & (ATTR_DIRECTORY | ATTR_VOLUME)) return DOS_ACCESS_DENIED;
    int h = 0;
    if (uint8_t error = free_handle(h)) return error;
    auto slot = std::make_unique<Handle>();
    if (uint8_t error = fs->open(dir, index, slot->file)) return error;
    slot->time = entry.time;
    slot->date = entry.date;
    handles_[h] = std::move(slot);
    handle = h;
    return 0;
}

uint8_t FileTable::create(const DriveTable& drives, std::string_view text, const DosClock& now, int& handle) {
    DosPath path;
    if (uint8_t error = parse_file_name(drives, text, path)) return error;
    FileSystem* fs = nullptr;
    if (uint8_t error = drive_files(drives, path.drive, fs)) return error;
    if (fs->read_only()) return DOS_WRITE_PROTECTED;
    uint16_t dir = 0;
    if (uint8_t error = parent_directory(*fs, path, dir)) return error;
    int existing = -1;
    uint8_t attrib = ATTR_ARCHIVE;
    uint16_t index = 0;
    DirEntry entry;
    // Looked up as open looks it up, labels included: a file created here
    // must be the one a later open finds, not one behind a label of its name.
    uint8_t lookup = lookup_name(*fs, dir, path.parts.back(), true, index, entry);
    if (lookup == 0) {
        if (entry.attrib & (ATTR_DIRECTORY | ATTR_VOLUME | ATTR_READ_ONLY)) return DOS_ACCESS_DENIED;
        // As a C library's open with create and truncate: the file stays
        // hidden or system if it was; it is written, so it is archived.
        existing = index;
        attrib = uint8_t(entry.attrib | ATTR_ARCHIVE);
    } else if (lookup != DOS_FILE_NOT_FOUND) {
        return lookup;
    }
    int h = 0;
    if (uint8_t error = free_handle(h)) return error;
    auto slot = std::make_unique<Handle>();
    slot->writable = true;
    slot->time = dos_time(now);
    slot->date = dos_date(now);
    if (uint8_t error = fs->create(dir, path.parts.back(), existing, attrib, slot->file)) return error;
    handles_[h] = std::move(slot);
    handle = h;
    return 0;
}

int FileTable::read(int handle, void* buffer, uint16_t count) {
    Handle* h = get(handle);
    if (!h || (!buffer && count)) return -1;
    int n = h->file->read(h->pos, static_cast<uint8_t*>(buffer), count);
    if (n < 0) return -1;
    h->pos += uint32_t(n);
    return n;
}

int FileTable::write(int handle, const void* buffer, uint16_t count) {
    Handle* h = get(handle);
    if (!h || !h->writable || (!buffer && count)) return -1;
    if (h->failed) return -1;
    if (count == 0) return 0;
    if (uint64_t(h->pos) + count > UINT32_MAX) {
        h->failed = true;
        return -1;
    }
    int n = h->file->write(h->pos, static_cast<const uint8_t*>(buffer), count);
    if (n != int(count)) {
        // A disk that fills leaves the file as it was: nothing of this
        // handle will be committed.
        h->failed = true;
        return -1;
    }
    h->pos += count;
    return n;
}

uint8_t FileTable::close(int handle) {
    Handle* h = get(handle);
    if (!h) return DOS_INVALID_HANDLE;
    std::unique_ptr<Handle> closing = std::move(handles_[handle]);
    if (!closing->writable) return 0;
    if (closing->failed) return DOS_GENERAL_FAILURE;   // rolled back as `closing` goes
    return closing->file->commit(closing->time, closing->date);
}

uint8_t FileTable::file_time(int handle, uint16_t& time, uint16_t& date) const {
    const Handle* h = get(handle);
    if (!h) return DOS_INVALID_HANDLE;
    time = h->time;
    date = h->date;
    return 0;
}

void FileTable::roll_back_all() {
    for (auto& h : handles_) h.reset();
}

}   // namespace pc
