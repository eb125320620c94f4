// SPDX-License-Identifier: MIT
// KORVELT_KEEP: the sectors a BIOS write is about to replace, kept first in
// a host directory, so that a boot-sector virus overwritten by a repair
// stays as evidence and a repair can be undone by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "pc/common/chs.h"

namespace pc {

// One BIOS write, as its sidecar describes it.
struct KeptWrite {
    std::string image;         // the image file the write goes to, or the NBD URI
    std::string setting;       // KORVELT_HD0
    std::string disk_format;   // "raw", "qcow2", "NBD export"
    // The image file's identity; none for an NBD export.
    std::optional<std::pair<uint64_t, uint64_t>> device_inode;
    // The permission bits the kept files get: never wider than the image's.
    mode_t mode = 0600;
    uint8_t bios_drive = 0;
    ChsAddress at;                // its first sector
    uint64_t sector_number = 0;   // the same, counted from 0
    uint32_t count = 0;           // sectors
    std::string program;          // the program that made it, and its option
    std::string operation;
};

// The two files of one kept write: the old bytes and the sidecar.
struct KeptFiles {
    std::string data;
    std::string sidecar;
};

// Writes `old_bytes` to "<image name>.<sector number>.bin" in `dir` (with
// ".2", ".3" ... before ".bin" when that name is taken: nothing kept is
// ever replaced; an image name too long for that is cut) and its sidecar
// beside it, ending in ".json", with the SHA-256 of the kept bytes and of
// `new_bytes`, both on the disk before it returns. None and `why` when
// they cannot be kept; nothing is left. A directory whose permission bits
// grant no write takes nothing, for root too, as a write-protected image
// does.
std::optional<KeptFiles> keep_sectors(const std::string& dir, const KeptWrite& write,
                                      const uint8_t* old_bytes, const uint8_t* new_bytes, size_t bytes,
                                      std::string& why);

// Takes back what keep_sectors wrote, for a write that provably did not
// reach the disk.
void drop_kept(const KeptFiles& files);

}   // namespace pc
