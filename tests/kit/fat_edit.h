// SPDX-License-Identifier: MIT
// Changes to a FAT volume that DOS programs make with tools of their own
// (MD, ATTRIB), for building test and demo disks.
#pragma once

#include <cstdint>
#include <memory>

#include "pc/interfaces/block_device.h"
#include "pc/fat/fat_file_system.h"

namespace kit {

// FAT12 and FAT16, and FAT32 too unless `types` says otherwise.
std::unique_ptr<pc::FatFileSystem> open_fat(std::unique_ptr<pc::BlockDevice> device,
                                            pc::FatTypes types = pc::FatTypes::with_fat32);

// A new subdirectory `name` of `dir`, with its "." and ".." entries; `out`
// its id. An existing entry of that name, or no room, gives DOS_ACCESS_DENIED.
uint8_t make_directory(pc::FatFileSystem& fs, uint16_t dir, const pc::DirName& name, uint16_t time,
                       uint16_t date, uint16_t& out);

// Sets the attributes of the entry in slot `index` of `dir`. The directory
// and volume bits cannot be changed (DOS_ACCESS_DENIED).
uint8_t set_attributes(pc::FatFileSystem& fs, uint16_t dir, uint16_t index, uint8_t attrib);

}   // namespace kit
