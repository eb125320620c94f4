// SPDX-License-Identifier: MIT
#include "pc/board/room_settings.h"

namespace pc {

// Splits the parsed configuration into the part the disk BIOS is built from and the part DOS is
// built from. boot_machine attaches the disks with the first, then boots the DOS kernel with the
// second.
BiosSettings bios_settings(const Config& config) {
    BiosSettings s;
    s.floppies = config.floppies;
    s.hard_disks = config.hard_disks;
    s.lock_wait = config.lock_wait;
    s.keep = config.keep;
    s.operation = config.operation;
    s.exe_name = config.exe_name;
    s.reference_dirs = config.reference_dirs;
    s.own_files = config.own_files;
    return s;
}

DosSettings dos_settings(const Config& config) {
    DosSettings s;
    // DOS learns only whether each drive is set, not which image backs it. The loop bound is the
    // DOS side's array, so the configuration needs at least as many slots.
    for (size_t i = 0; i < s.floppies.size(); ++i) s.floppies[i] = config.floppies[i].has_value();
    for (size_t i = 0; i < s.hard_disks.size(); ++i) s.hard_disks[i] = config.hard_disks[i].has_value();
    s.host_drives = config.host_drives;
    s.ram_drives = config.ram_drives;
    s.dos_major = config.dos_major;
    s.dos_minor = config.dos_minor;
    s.boot_drive = config.boot_drive;
    s.cwd = config.cwd;
    s.clock = config.clock;
    s.comspec = config.comspec;
    s.exe_dir = config.exe_dir;
    s.exe_name = config.exe_name;
    s.exe_dos_name = config.exe_dos_name;
    return s;
}

}   // namespace pc
