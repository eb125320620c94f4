// SPDX-License-Identifier: MIT
#include "kit/fat_edit.h"

#include <vector>

#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_file.h"
#include "platform/pc_constants.h"

namespace kit {

using namespace pc::fat;

std::unique_ptr<pc::FatFileSystem> open_fat(std::unique_ptr<pc::BlockDevice> device, pc::FatTypes types) {
    return std::make_unique<pc::FatFileSystem>(std::move(device), types);
}

uint8_t make_directory(pc::FatFileSystem& fs, uint16_t dir, const pc::DirName& name, uint16_t time,
                       uint16_t date, uint16_t& out) {
    const std::shared_ptr<Volume>& volume = fs.volume();
    Directory d;
    uint32_t index = 0;
    RawEntry raw;
    bool found = false;
    auto any_entry = [](const RawEntry&) { return true; };
    if (uint8_t err = open_directory(*volume, dir, d)) return err;
    if (uint8_t err = find_entry(*volume, d, name, any_entry, index, raw, found)) return err;
    if (found) return DOS_ACCESS_DENIED;
    if (uint8_t err = fs.room_for(dir, -1)) return err;
    FileWriter writer(volume, NewFile{dir, name, -1, ATTR_DIRECTORY, true});
    const std::vector<uint8_t> zeros(volume->layout().cluster_bytes());
    if (writer.write(0, zeros.data(), uint32_t(zeros.size())) != int(zeros.size())) return DOS_ACCESS_DENIED;
    if (uint8_t err = writer.commit(time, date)) return err;
    return volume->dir_id(writer.committed_cluster(), out);
}

uint8_t set_attributes(pc::FatFileSystem& fs, uint16_t dir, uint16_t index, uint8_t attrib) {
    Directory d;
    RawEntry raw;
    if (uint8_t err = fs.live_entry(dir, index, d, raw)) return err;
    if ((raw[DIR_Attr] ^ attrib) & (ATTR_DIRECTORY | ATTR_VOLUME)) return DOS_ACCESS_DENIED;
    raw[DIR_Attr] = attrib;
    return write_entry(*fs.volume(), d, index, raw);
}

}   // namespace kit
