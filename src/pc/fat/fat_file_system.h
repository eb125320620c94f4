// SPDX-License-Identifier: MIT
// Room fat: FAT12, FAT16 and FAT32 volumes as the DOS kernel's file
// systems: boot sector, table, directories, files committed at close. It
// reaches its sectors only through the BlockDevice it is given and calls no
// other room but interfaces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_volume.h"
#include "pc/interfaces/block_device.h"
#include "pc/interfaces/file_system.h"

namespace pc {

using fat::FatTypes;

class FatFileSystem : public FileSystem {
public:
    explicit FatFileSystem(std::shared_ptr<fat::Volume> volume) : volume_(std::move(volume)) {}

    uint8_t check() override;
    std::string check_failure() const override;
    bool is_fat32() override;
    bool read_only() const override;
    uint8_t child_dir(uint16_t dir, const DirName& name, uint16_t& out) override;
    uint8_t slot(uint16_t dir, uint16_t index, Slot& kind, DirEntry& out) override;
    uint8_t open(uint16_t dir, uint16_t index, std::unique_ptr<OpenFile>& out) override;
    uint8_t create(uint16_t dir, const DirName& name, int existing, uint8_t attrib,
                   std::unique_ptr<OpenFile>& out) override;

private:
    uint8_t directory(uint16_t id, const fat::Directory*& out);
    // The live entry in slot `index` of `dir`.
    uint8_t live_entry(uint16_t dir, uint16_t index, fat::Directory& d, fat::RawEntry& raw);
    // A new entry needs a free slot, or a cluster to grow a subdirectory by;
    // a replaced file needs its own slot to be a file.
    uint8_t room_for(uint16_t dir, int existing);

    std::shared_ptr<fat::Volume> volume_;
    // Directories whose chains were followed, until the next write.
    std::map<uint16_t, fat::Directory> directories_;
    uint32_t directories_generation_ = 0;
};

// The volume on `device`, of the type its BPB gives: FAT12 or FAT16, as
// DOS before 7.10 reads them, or with FatTypes::with_fat32 FAT32 as well,
// for a DOS 7.10. Its boot sector is checked at the first access, not
// here, so a damaged volume still gets its drive letter.
std::unique_ptr<FileSystem> open_fat_volume(std::unique_ptr<BlockDevice> device);
std::unique_ptr<FileSystem> open_fat_volume(std::unique_ptr<BlockDevice> device, FatTypes types);

}   // namespace pc
