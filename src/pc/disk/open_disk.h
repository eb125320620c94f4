// SPDX-License-Identifier: MIT
// Room disk: disks as the BIOS reaches them, every image format behind the
// Disk interface (interfaces/disk.h): raw images and fixed VHDs read
// directly, every other format through a qemu-nbd of the program's own,
// NBD exports; the room also holds the geometry rules, ddrescue mapfiles
// and the RAM drive's device. It calls interfaces and common, and only the
// BIOS and the board call it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/common/own_files.h"
#include "pc/common/unique_fd.h"
#include "pc/interfaces/disk.h"

namespace pc {

struct DiskOptions {
    // How long an image another process holds is waited for.
    std::chrono::milliseconds lock_wait{5000};
    // The setting that names the disk, for the files it claims and the
    // setting that names its format.
    std::string setting;
    // Named by a setting (qemu's name): the contents are not asked.
    std::optional<std::string> format;
    // Directories besides the image's own whose files it may name.
    std::vector<std::string> reference_dirs;
    // The machine's files: each of the disk's is claimed there for the
    // setting, and a file another role holds is refused.
    std::shared_ptr<OwnFiles> own_files;
    // The image file opened already, by the check of the setting that
    // names it, which claimed it: taken from here, not opened again.
    std::shared_ptr<UniqueFd> opened;
};

// The disk a setting names: an NBD URI, or an image file of a format told
// from its contents or named by the setting. Raw images and fixed VHDs are
// read directly; every other format through qemu-nbd, with every file it
// reaches opened here first (image_chain.h). A file whose first sector
// reads as a format it is no file of is refused, with the setting that
// reads it as raw. None and a reason (without the variable name) when the
// disk cannot be had.
std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error);

}   // namespace pc
