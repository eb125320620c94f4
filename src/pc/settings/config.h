// SPDX-License-Identifier: MIT
// Room settings: the machine as the environment describes it, parsed here
// but not yet built. No room sees these: the board hands each room its own
// part (board/room_settings.h). It calls bios (a disk's setting), dos (its
// default version) and common.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/bios/bios_settings.h"
#include "pc/common/chs.h"
#include "pc/common/dos_clock_value.h"
#include "pc/common/own_files.h"
#include "pc/common/unique_fd.h"
#include "pc/dos/dos_settings.h"

namespace pc {

struct Config {
    std::array<std::optional<DiskSetting>, 2> floppies;     // KORVELT_FD0, KORVELT_FD1
    std::array<std::optional<DiskSetting>, 4> hard_disks;   // KORVELT_HD0 .. KORVELT_HD3
    std::map<char, std::string> host_drives;                // KORVELT_DRIVE_x, upper-case letter
    std::map<char, std::string> ram_drives;                 // KORVELT_RAMDRIVE_x
    std::map<char, std::string> ram_formats;                // KORVELT_RAMDRIVE_x_FORMAT
    uint8_t dos_major = DEFAULT_DOS_MAJOR;                  // KORVELT_DOS
    uint8_t dos_minor = DEFAULT_DOS_MINOR;
    std::optional<char> boot_drive;              // KORVELT_BOOT, upper case
    std::optional<std::string> cwd;              // KORVELT_CWD
    std::optional<std::string> self;             // KORVELT_SELF
    std::optional<DosClock> clock;               // KORVELT_CLOCK
    std::optional<std::string> comspec;          // COMSPEC
    std::chrono::milliseconds lock_wait{5000};   // KORVELT_LOCK_WAIT
    std::shared_ptr<UniqueFd> trace;             // KORVELT_TRACE, open for writing, not yet emptied
    // KORVELT_REFERENCE_DIRS: directories, besides an image's own, whose
    // files an image may name (backing files, data files, extents).
    std::vector<std::string> reference_dirs;
    // Every host file the settings name, by identity; the disks add theirs.
    std::shared_ptr<OwnFiles> own_files = std::make_shared<OwnFiles>();
    std::optional<std::string> keep;   // KORVELT_KEEP, a directory
    std::string operation;             // the program's option, told with every sector kept
    std::string exe_dir;               // host directory of the running executable (drive Z:)
    std::string exe_name;              // its file name, as the host has it
    std::string exe_dos_name;          // the 8.3 name drive Z: serves it under
};

// The one table of settings, as the help text and the manual page give
// it: each name (n a disk's number, x a drive letter; names that share a
// line joined by ", "), its help line and its documented default (empty
// where what it sets is absent without it).
struct SettingHelp {
    std::string name, help, fallback;
};
std::vector<SettingHelp> setting_help();
// Every name a setting has, a drive letter in upper case.
std::vector<std::string> setting_names();
// The help text's summary of the settings, from that table.
std::string settings_summary();

// Reads the settings from the environment. On a malformed one, returns the
// line to report: the variable's name, a colon, and what is wrong with it.
std::optional<std::string> parse_config(char** envp, const char* argv0, Config& out);

}   // namespace pc
