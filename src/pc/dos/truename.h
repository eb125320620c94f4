// SPDX-License-Identifier: MIT
// Canonical DOS names (INT 21h 60h, TRUENAME): drive and full path from
// the root, upper case, "." and ".." resolved, "/" taken as "\", parts cut
// to 8.3. Every name that reaches a drive has been through here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos/drive_letters.h"
#include "pc/interfaces/file_system.h"

namespace pc {

struct DosPath {
    int drive = 0;                // 0 = A
    std::vector<DirName> parts;   // from the root
    // The name ends in a file or directory name, not in a separator, "."
    // or "..": the last part is what the name names.
    bool named = false;
};

// Errors: 02h for an empty name, a bare "C:" or a malformed last part;
// 03h for a bad drive, ".." above the root, a malformed part before a
// separator, or a result too long. With `wildcards`, the last part may hold
// '?' and '*'.
uint8_t parse_dos_path(const DriveTable& drives, std::string_view name, bool wildcards, DosPath& out);

// "D:\PATH\NAME".
std::string path_text(const DosPath& path);

// As parse_dos_path, except that a bare "C:" is that drive's current directory.
uint8_t truename(const DriveTable& drives, std::string_view name, std::string& out);

}   // namespace pc
