// Room disk: disks as the BIOS reaches them, every image format behind the
// Disk interface (interfaces/disk.h). The room also holds the geometry
// rules, ddrescue mapfiles and the RAM drive's device. It calls interfaces
// and common, and only the BIOS and the board call it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pc/interfaces/disk.h"

namespace pc {

struct DiskOptions {
    // How long an image another process holds is waited for.
    std::chrono::milliseconds lock_wait{5000};
    // The setting that names the disk, for the line that says it is busy.
    std::string setting;
};

// The disk a setting names: an NBD URI, or an image file of a format told
// from its contents. Raw images and fixed VHDs are read directly; every
// other format through qemu-nbd. None and a reason (without the variable
// name) when it cannot be had.
std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error);

}   // namespace pc
