// SPDX-License-Identifier: MIT
// File handles: open for reading, create or truncate, read, write, close,
// and the time and date of an open file. What a handle writes becomes the
// file's only at a close after writes that all succeeded; any other end
// (a failed or short write, a handle still open at the exit) leaves the
// file as it was before the create.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pc/common/dos_clock_value.h"
#include "pc/dos/drive_letters.h"
#include "pc/interfaces/file_system.h"

namespace pc {

class FileTable {
public:
    // Handles 0 to 4 belong to the standard devices, as under DOS.
    static constexpr int FIRST_HANDLE = 5;
    static constexpr int MAX_HANDLES = 20;

    // Results are DOS error codes, 0 on success.
    uint8_t open_read(const DriveTable& drives, std::string_view path, int& handle);
    // An absent file is created with the archive attribute; an existing one,
    // hidden and system files included, is cut to zero and keeps its
    // attributes. `now` becomes the file's time and date.
    uint8_t create(const DriveTable& drives, std::string_view path, const DosClock& now, int& handle);
    // Bytes read, or -1.
    int read(int handle, void* buffer, uint16_t count);
    // `count`, or -1; a short write is a failed one, and fails the handle.
    int write(int handle, const void* buffer, uint16_t count);
    uint8_t close(int handle);
    bool is_open(int handle) const { return get(handle) != nullptr; }
    // What the entry holds, or will hold once the file is committed.
    uint8_t file_time(int handle, uint16_t& time, uint16_t& date) const;
    // Every handle closed without a commit.
    void roll_back_all();

private:
    struct Handle {
        std::unique_ptr<OpenFile> file;
        uint32_t pos = 0;
        bool writable = false;
        bool failed = false;
        uint16_t time = 0;
        uint16_t date = 0;
    };
    Handle* get(int handle) const;
    uint8_t free_handle(int& handle) const;

    std::array<std::unique_ptr<Handle>, MAX_HANDLES> handles_;
};

}   // namespace pc
