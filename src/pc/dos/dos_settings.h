// SPDX-License-Identifier: MIT
// What DOS is built from: the drives it gives letters, and the DOS it is.
// The board fills it from the settings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pc/common/dos_clock_value.h"

namespace pc {

// The DOS the machine is unless a setting says otherwise: MS-DOS 6.22.
inline constexpr uint8_t DEFAULT_DOS_MAJOR = 6, DEFAULT_DOS_MINOR = 22;

struct DosSettings {
    std::array<bool, 2> floppies{};            // the BIOS floppies set, A: and B:
    std::array<bool, 4> hard_disks{};          // the BIOS hard disks set, 80h on
    std::map<char, std::string> host_drives;   // letter (upper case) -> host directory
    std::map<char, std::string> ram_drives;    // letter -> the image the machine opens
    uint8_t dos_major = DEFAULT_DOS_MAJOR, dos_minor = DEFAULT_DOS_MINOR;
    std::optional<char> boot_drive;   // upper case
    std::optional<std::string> cwd;
    std::optional<DosClock> clock;   // pinned; none: the host's clock
    std::optional<std::string> comspec;
    std::string exe_dir;        // host directory of the running executable (drive Z:)
    std::string exe_name;       // its file name, as the host has it
    std::string exe_dos_name;   // the 8.3 name drive Z: serves it under
};

}   // namespace pc
