// SPDX-License-Identifier: MIT
// What the BIOS is built from: the disks it attaches and where it keeps
// what a write replaces. The board fills it from the settings.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/common/chs.h"
#include "pc/common/own_files.h"
#include "pc/common/unique_fd.h"

namespace pc {

struct DiskSetting {
    std::string path;                                   // image file, or an NBD URI
    std::optional<std::string> map;                     // ddrescue mapfile
    std::optional<Chs> chs;                             // hard disks only: KORVELT_HDn_CHS
    std::optional<std::string> format = std::nullopt;   // KORVELT_HDn_FORMAT: qemu's name; recognition off
    // The image file as the setting's check opened it; the disk takes it.
    std::shared_ptr<UniqueFd> image = nullptr;
};

struct BiosSettings {
    std::array<std::optional<DiskSetting>, 2> floppies;     // KORVELT_FD0, KORVELT_FD1
    std::array<std::optional<DiskSetting>, 4> hard_disks;   // KORVELT_HD0 .. KORVELT_HD3
    std::chrono::milliseconds lock_wait{};                  // KORVELT_LOCK_WAIT
    std::optional<std::string> keep;                        // KORVELT_KEEP, a directory
    std::string operation;                     // the program's option, told with every sector kept
    std::string exe_name;                      // the running executable's file name
    std::vector<std::string> reference_dirs;   // KORVELT_REFERENCE_DIRS
    std::shared_ptr<OwnFiles> own_files;       // the machine's files, each disk's claimed here
};

}   // namespace pc
