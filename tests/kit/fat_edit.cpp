// SPDX-License-Identifier: MIT
#include "kit/fat_edit.h"

#include <cstring>
#include <vector>

#include "pc/fat/fat_directory.h"
#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace kit {

using namespace pc::fat;

namespace {

bool any_entry(const RawEntry&) { return true; }

}   // namespace

std::unique_ptr<EditableFat> open_fat(std::unique_ptr<pc::BlockDevice> device, pc::FatTypes types) {
    return std::make_unique<EditableFat>(std::make_shared<Volume>(std::move(device), types));
}

// Committed as a file of one cluster of zeros, then made a directory: its
// entry of size 0, its cluster beginning with "." and "..".
uint8_t make_directory(EditableFat& fs, uint16_t dir, const pc::DirName& name, uint16_t time, uint16_t date,
                       uint16_t& out) {
    Volume& volume = fs.volume();
    Directory d;
    uint32_t index = 0;
    RawEntry raw;
    bool found = false;
    if (uint8_t err = open_directory(volume, dir, d)) return err;
    if (uint8_t err = find_entry(volume, d, name, any_entry, index, raw, found)) return err;
    if (found) return DOS_ACCESS_DENIED;
    std::unique_ptr<pc::OpenFile> file;
    if (uint8_t err = fs.create(dir, name, -1, ATTR_DIRECTORY, file)) return err;
    const std::vector<uint8_t> zeros(volume.layout().cluster_bytes());
    if (file->write(0, zeros.data(), uint32_t(zeros.size())) != int(zeros.size())) return DOS_ACCESS_DENIED;
    if (uint8_t err = file->commit(time, date)) return err;

    // The directory may have grown by a cluster for the entry.
    if (uint8_t err = open_directory(volume, dir, d)) return err;
    if (uint8_t err = find_entry(volume, d, name, any_entry, index, raw, found)) return err;
    if (!found) return DOS_GENERAL_FAILURE;
    const FatType type = volume.layout().type;
    const uint32_t self = first_cluster(raw, type);
    // ".." of a first-level directory is 0, the root, on FAT32 too.
    const uint32_t clusters[2] = {self, dir ? volume.dir_cluster(dir) : 0};
    uint8_t sector[SECTOR_SIZE] = {};
    for (int i = 0; i < 2; ++i) {
        RawEntry e{};
        memset(e.data(), ' ', 11);
        memset(e.data(), '.', size_t(i + 1));
        e[DIR_Attr] = ATTR_DIRECTORY;
        put16(e.data() + DIR_WrtTime, time);
        put16(e.data() + DIR_WrtDate, date);
        set_first_cluster(e, clusters[i], type);
        memcpy(sector + i * ENTRY_SIZE, e.data(), ENTRY_SIZE);
    }
    if (uint8_t err = volume.io().write(volume.layout().cluster_sector(self), 1, sector)) return err;
    put32(raw.data() + DIR_FileSize, 0);
    if (uint8_t err = write_entry(volume, d, index, raw)) return err;
    if (uint8_t err = volume.io().flush()) return err;
    return volume.dir_id(self, out);
}

uint8_t set_attributes(EditableFat& fs, uint16_t dir, uint16_t index, uint8_t attrib) {
    Volume& volume = fs.volume();
    Directory d;
    RawEntry raw;
    uint32_t end = 0;
    if (uint8_t err = open_directory(volume, dir, d)) return err;
    if (uint8_t err = end_index(volume, d, end)) return err;
    if (index >= end) return DOS_FILE_NOT_FOUND;
    if (uint8_t err = read_entry(volume, d, index, raw)) return err;
    if (classify(raw) != pc::Slot::entry) return DOS_FILE_NOT_FOUND;
    if ((raw[DIR_Attr] ^ attrib) & (ATTR_DIRECTORY | ATTR_VOLUME)) return DOS_ACCESS_DENIED;
    raw[DIR_Attr] = attrib;
    return write_entry(volume, d, index, raw);
}

}   // namespace kit
