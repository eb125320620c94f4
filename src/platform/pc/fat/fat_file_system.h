// FAT12 and FAT16 volumes as the DOS kernel's file systems.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pc/dos/block_device.h"
#include "platform/pc/dos/file_system.h"

namespace pc {

// The volume on `device`. Its boot sector is checked at the first access,
// not here, so a damaged volume still gets its drive letter.
std::unique_ptr<FileSystem> open_fat_volume(std::unique_ptr<BlockDevice> device);

// FAT-only operations, for building volumes. Both return DOS_ACCESS_DENIED
// for a file system that is not a FAT volume.

// A new subdirectory `name` of `dir`, with its "." and ".." entries; `out`
// its id. An existing entry of that name, or no room, gives DOS_ACCESS_DENIED.
uint8_t fat_make_directory(FileSystem& fs, uint16_t dir, const DirName& name, uint16_t time,
                           uint16_t date, uint16_t& out);
// Sets the attributes of the entry in slot `index` of `dir`. The directory
// and volume bits cannot be changed (DOS_ACCESS_DENIED).
uint8_t fat_set_attributes(FileSystem& fs, uint16_t dir, uint16_t index, uint8_t attrib);

}  // namespace pc
