// SPDX-License-Identifier: MIT
// The changes the demo makes to its PC between KORVELT's runs: what a boot
// virus, a DEL command and a stray write would have done to the disk.
#include <cstdio>
#include <cstring>
#include <vector>

#include "demo_disk.h"
#include "demo_pc.h"
#include "pc/disk/geometry.h"
#include "pc/dos/dos_names.h"
#include "pc/dos/partition_table.h"
#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_volume.h"
#include "platform/dos.h"

namespace demo {

namespace {

// Where classic boot viruses hid the original: sector 7 of track 0,
// which the partitions leave unused.
constexpr uint32_t HIDE_SECTOR = 7;
constexpr uint32_t HIDE_LBA = HIDE_SECTOR - 1;

const char VIRUS_MESSAGE[] =
    "KORVELT demo PC: a simulated boot-sector virus replaced this master boot record."
    " The original is in sector 7.\r\n";

// The stretch of the boot record overwritten: the jump, the OEM name, the
// BPB and the start of the boot code, so that DOS can no longer use the volume.
constexpr size_t DAMAGED_BYTES = 128;
constexpr uint8_t DAMAGE_FILL = 0xF6;

std::string hex_byte(uint8_t value) {
    char text[8];
    snprintf(text, sizeof text, "%02Xh", value);
    return text;
}

std::vector<uint8_t> virus_code() {
    std::vector<uint8_t> code = message_code(LOAD_ADDRESS, VIRUS_MESSAGE);
    code.resize(MBR_TABLE, 0);
    return code;
}

bool is_plain_file(const pc::fat::RawEntry& raw) {
    return !(raw[pc::fat::DIR_Attr] & (ATTR_DIRECTORY | ATTR_VOLUME));
}

// "C:\DOS\README.TXT", "\KORVELT.DAT" or "KORVELT.DAT": the components
// from the root; a drive prefix is ignored, since the image is the drive.
bool split_path(const std::string& path, std::vector<pc::DirName>& out) {
    std::string rest = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    out.clear();
    size_t from = 0;
    while (from <= rest.size()) {
        size_t to = rest.find_first_of("\\/", from);
        if (to == std::string::npos) to = rest.size();
        if (to > from) {
            pc::DirName name;
            if (!pc::pack_name(std::string_view(rest).substr(from, to - from), false, name)) return false;
            out.push_back(name);
        }
        from = to + 1;
    }
    return !out.empty();
}

}   // namespace

int infect(const std::string& path, std::string& error) {
    std::shared_ptr<pc::DiskImage> image = open_image(path, error);
    if (!image) return 1;
    uint8_t mbr[SECTOR_SIZE];
    if (!read_sector(*image, 0, mbr, error)) return 1;
    if (pc::floppy_format(image->size()) || !pc::valid_partition_table(mbr)) {
        error = path + ": no partition table; only a hard disk's master boot record is infected";
        return 1;
    }
    for (const pc::PartitionEntry& e : pc::partition_entries(mbr))
        if (e.type && e.start <= HIDE_LBA) {
            error = path + ": a partition starts inside track 0's sector 7";
            return 1;
        }
    const std::vector<uint8_t> code = virus_code();
    if (memcmp(mbr, code.data(), code.size()) == 0) {
        printf("%s: already infected; nothing changed\n", path.c_str());
        return 0;
    }
    // The copy goes first: an infection cut short never loses the original.
    if (!write_sector(*image, HIDE_LBA, mbr, error)) return 1;
    memcpy(mbr, code.data(), code.size());
    if (!write_sector(*image, 0, mbr, error)) return 1;
    printf(
        "%s: master boot record copied to sector %u of track 0; its code replaced by the"
        " simulated virus, its partition table kept\n",
        path.c_str(), HIDE_SECTOR);
    return 0;
}

int delete_file(const std::string& path, const std::string& dos_path, std::string& error) {
    using namespace pc::fat;
    std::vector<pc::DirName> names;
    if (!split_path(dos_path, names)) {
        error = dos_path + ": not a DOS path";
        return 1;
    }
    std::shared_ptr<pc::DiskImage> image = open_image(path, error);
    VolumePlace place;
    if (!image || !find_volume(*image, place, error)) return 1;
    Volume volume(std::make_unique<ImageRegion>(image, place.start, place.sectors));
    auto fail = [&](const std::string& what, uint8_t err) {
        error = dos_error(path + ": " + dos_path + ": " + what, err);
        return 1;
    };

    Directory dir;
    if (uint8_t err = open_directory(volume, 0, dir)) return fail("the volume cannot be read", err);
    uint32_t index = 0;
    RawEntry raw;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        bool found = false;
        if (uint8_t err =
                find_entry(volume, dir, names[i], last ? is_plain_file : is_subdirectory, index, raw, found))
            return fail("the directory cannot be read", err);
        if (!found)
            return fail(last ? "no such file" : "no such directory",
                        last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND);
        if (last) break;
        if (uint8_t err = open_directory_at(volume, first_cluster(raw, volume.layout().type), dir))
            return fail("the directory cannot be read", err);
    }
    // DEL refuses a read-only file.
    if (raw[DIR_Attr] & ATTR_READ_ONLY) return fail("read-only", DOS_ACCESS_DENIED);

    FatTable* fat = nullptr;
    if (uint8_t err = volume.table(fat)) return fail("the FAT cannot be read", err);
    std::vector<uint32_t> chain;
    if (const uint32_t first = first_cluster(raw, volume.layout().type))
        if (uint8_t err = fat->chain(first, chain))
            return fail("its cluster chain is damaged; nothing deleted", err);
    raw[DIR_Name] = DELETED;
    if (uint8_t err = write_entry(volume, dir, index, raw)) return fail("the entry cannot be written", err);
    fat->release(chain);
    if (uint8_t err = fat->flush(volume.io())) return fail("the FAT cannot be written", err);
    printf("%s: %s deleted: entry marked E5h, %zu cluster%s freed, data left in place\n", path.c_str(),
           dos_path.c_str(), chain.size(), chain.size() == 1 ? "" : "s");
    return 0;
}

int damage_boot(const std::string& path, std::string& error) {
    std::shared_ptr<pc::DiskImage> image = open_image(path, error);
    VolumePlace place;
    if (!image || !find_volume(*image, place, error)) return 1;
    uint8_t sector[SECTOR_SIZE];
    if (!read_sector(*image, place.start, sector, error)) return 1;
    memset(sector, DAMAGE_FILL, DAMAGED_BYTES);
    if (!write_sector(*image, place.start, sector, error)) return 1;
    printf("%s: boot record at sector %u damaged: its first %zu bytes overwritten with %s\n", path.c_str(),
           place.start, DAMAGED_BYTES, hex_byte(DAMAGE_FILL).c_str());
    return 0;
}

}   // namespace demo
