// SPDX-License-Identifier: MIT
// The demo PC's two disks, formatted and filled through the project's own
// FAT code. Nothing on them comes from a real DOS: the boot code only
// prints what it is, and every file holds text that says what it stands for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "demo_disk.h"
#include "demo_pc.h"
#include "kit/fat_edit.h"
#include "kit/fat_format.h"
#include "pc/disk/geometry.h"
#include "pc/dos/dos_names.h"
#include "pc/fat/fat_file_system.h"
#include "platform/byte_order.h"
#include "platform/dos.h"

namespace demo {

namespace {

// 80 cylinders of 16 heads and 63 sectors: about 40 MB, a common size of
// the early 1990s, and big enough that DOS needs its 32-bit sector count.
constexpr pc::Chs DISK_GEOMETRY{80, 16, 63};
constexpr uint32_t PARTITION_START = 63;   // the second track: track 0 belongs to the MBR
constexpr uint32_t FLOPPY_SECTORS = 2880;

// All entries get one fixed time, so that every build gives the same bytes.
constexpr uint16_t DATE = (1996 - 1980) << 9 | 3 << 5 | 14;
constexpr uint16_t TIME = 9 << 11 | 30 << 5;

constexpr uint8_t SYSTEM_FILE = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM;

// Boot sector offsets: the boot code after the BPB, and the system-file
// names at the end of it, where MS-DOS keeps them.
constexpr size_t BOOT_CODE = 62;
constexpr size_t SYSTEM_NAMES = 0x1E6;

const char MBR_MESSAGE[] = "KORVELT demo PC: placeholder master boot record. It starts no system.\r\n";
const char BOOT_MESSAGE[] = "KORVELT demo PC: placeholder boot record. There is no DOS here to load.\r\n";

// 01h below 16 MB (FAT12), 04h below 65536 sectors, 06h above.
uint8_t partition_type(uint32_t sectors) { return sectors < 32680 ? 0x01 : sectors < 65536 ? 0x04 : 0x06; }

// Head, sector with cylinder bits 9-8, cylinder bits 7-0: the INT 13h packing.
void put_chs(uint8_t* p, const pc::ChsAddress& a) {
    const uint16_t cx = pc::chs_cx(a.cylinder, a.sector);
    p[0] = uint8_t(a.head);
    p[1] = reg_lo(cx);
    p[2] = reg_hi(cx);
}

std::array<uint8_t, SECTOR_SIZE> master_boot_record(uint32_t disk_sectors) {
    std::array<uint8_t, SECTOR_SIZE> mbr{};
    const std::vector<uint8_t> code = message_code(LOAD_ADDRESS, MBR_MESSAGE);
    memcpy(mbr.data(), code.data(), code.size());
    uint8_t* e = &mbr[MBR_TABLE];
    const uint32_t sectors = disk_sectors - PARTITION_START;
    e[PART_BOOT_FLAG] = 0x80;
    put_chs(e + PART_START_HEAD, *pc::lba_to_chs(DISK_GEOMETRY, PARTITION_START));
    e[PART_TYPE] = partition_type(sectors);
    put_chs(e + PART_END_HEAD, *pc::lba_to_chs(DISK_GEOMETRY, disk_sectors - 1));
    put32(e + PART_START_LBA, PARTITION_START);
    put32(e + PART_SECTORS, sectors);
    mbr[MBR_SIGNATURE] = 0x55;
    mbr[MBR_SIGNATURE + 1] = 0xAA;
    return mbr;
}

// The boot sector format_fat_volume fills in: a jump over the BPB to code
// that says what it is, and the names the MS-DOS loader looks for.
std::array<uint8_t, SECTOR_SIZE> boot_template() {
    std::array<uint8_t, SECTOR_SIZE> bs{};
    bs[0] = 0xEB;
    bs[1] = BOOT_CODE - 2;
    bs[2] = 0x90;
    const std::vector<uint8_t> code = message_code(LOAD_ADDRESS + BOOT_CODE, BOOT_MESSAGE);
    memcpy(&bs[BOOT_CODE], code.data(), code.size());
    memcpy(&bs[SYSTEM_NAMES], "IO      SYSMSDOS   SYS", 22);
    bs[MBR_SIGNATURE] = 0x55;
    bs[MBR_SIGNATURE + 1] = 0xAA;
    return bs;
}

// `size` bytes of text: what the file stands for, then numbered lines.
std::string placeholder(const std::string& name, const std::string& what, size_t size) {
    std::string text = name + " of the KORVELT demo PC: " + what +
                       ".\r\nA placeholder with no program code in it; KORVELT records its"
                       " directory entry and the checksum of these bytes.\r\n";
    for (unsigned line = 1; text.size() < size; ++line) {
        char row[64];
        snprintf(row, sizeof row, "%s placeholder line %04u\r\n", name.c_str(), line);
        text += row;
    }
    text.resize(size);
    return text;
}

pc::DirName label_name(const std::string& label) {
    pc::DirName name;
    name.fill(' ');
    memcpy(name.data(), label.data(), std::min(label.size(), name.size()));
    return name;
}

class VolumeWriter {
public:
    explicit VolumeWriter(std::unique_ptr<kit::EditableFat> fs) : fs_(std::move(fs)) {}

    bool file(uint16_t dir, const std::string& name, uint8_t attrib, const std::string& contents,
              std::string& error) {
        pc::DirName packed;
        if (!pc::pack_name(name, false, packed)) {
            error = "not a DOS name: " + name;
            return false;
        }
        return entry(dir, packed, name, attrib, contents, error);
    }

    // A label entry is a file of no length with the volume bit.
    bool label(const std::string& label, std::string& error) {
        return entry(0, label_name(label), "the volume label", ATTR_VOLUME, {}, error);
    }

    bool directory(const std::string& name, uint16_t& id, std::string& error) {
        pc::DirName packed;
        if (!pc::pack_name(name, false, packed)) {
            error = "not a DOS name: " + name;
            return false;
        }
        if (uint8_t err = kit::make_directory(*fs_, 0, packed, TIME, DATE, id)) {
            error = dos_error("directory " + name + " cannot be made", err);
            return false;
        }
        return true;
    }

private:
    bool entry(uint16_t dir, const pc::DirName& name, const std::string& shown, uint8_t attrib,
               const std::string& contents, std::string& error) {
        std::unique_ptr<pc::OpenFile> file;
        uint8_t err = fs_->create(dir, name, -1, attrib, file);
        if (!err && !contents.empty()) {
            const int n =
                file->write(0, reinterpret_cast<const uint8_t*>(contents.data()), uint32_t(contents.size()));
            if (n != int(contents.size())) err = DOS_GENERAL_FAILURE;
        }
        if (!err) err = file->commit(TIME, DATE);
        if (err) error = dos_error(shown + " cannot be written", err);
        return !err;
    }

    std::unique_ptr<kit::EditableFat> fs_;
};

// The two system files first, as the boot code requires, then the label,
// then the shell: the order FORMAT /S leaves.
bool system_files(VolumeWriter& v, const std::string& label, std::string& error) {
    return v.file(0, "IO.SYS", SYSTEM_FILE,
                  placeholder("IO.SYS", "the first DOS system file, which the boot record loads", 14000),
                  error) &&
           v.file(0, "MSDOS.SYS", SYSTEM_FILE,
                  placeholder("MSDOS.SYS", "the second DOS system file, the DOS kernel", 9500), error) &&
           v.label(label, error) &&
           v.file(0, "COMMAND.COM", ATTR_ARCHIVE,
                  placeholder("COMMAND.COM", "the command shell that COMSPEC names", 21000), error);
}

bool make_blank(const std::string& path, uint64_t bytes, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) error = path + ": " + strerror(errno);
    return ok;
}

// Built under a temporary name and renamed when whole, so that a failed
// build never leaves an image that looks finished.
template <typename Fill>
bool write_image(const std::string& path, uint64_t bytes, Fill fill, std::string& error) {
    const std::string partial = path + ".part";
    bool ok = make_blank(partial, bytes, error);
    if (ok) {
        std::shared_ptr<pc::DiskImage> image = open_image(partial, error);
        ok = image && fill(image, error);
    }
    if (ok && ::rename(partial.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(partial.c_str());
    return ok;
}

bool format(std::shared_ptr<pc::DiskImage> image, uint32_t start, uint32_t sectors, kit::FatFormat f,
            std::string& error) {
    f.total_sectors = sectors;
    f.hidden_sectors = start;
    f.label_entry = false;
    f.oem_name = "KORVELT";
    f.boot_template = boot_template();
    ImageRegion region(image, start, sectors);
    if (uint8_t err = kit::format_fat_volume(region, f)) {
        error = dos_error(image->path() + ": the volume cannot be formatted", err);
        return false;
    }
    return true;
}

bool fill_hard_disk(std::shared_ptr<pc::DiskImage> image, std::string& error) {
    const uint32_t disk_sectors = pc::total_sectors(DISK_GEOMETRY);
    const uint32_t sectors = disk_sectors - PARTITION_START;
    const auto mbr = master_boot_record(disk_sectors);
    if (!write_sector(*image, 0, mbr.data(), error)) return false;
    kit::FatFormat f;
    f.label = "DEMO DISK";
    f.volume_id = 0x19960314;
    if (!format(image, PARTITION_START, sectors, f, error)) return false;

    VolumeWriter v(kit::open_fat(std::make_unique<ImageRegion>(image, PARTITION_START, sectors)));
    uint16_t dos = 0;
    return system_files(v, f.label, error) && v.directory("DOS", dos, error) &&
           v.file(dos, "README.TXT", ATTR_ARCHIVE,
                  placeholder("README.TXT", "a file in a subdirectory, which KORVELT does not record", 900),
                  error);
}

bool fill_floppy(std::shared_ptr<pc::DiskImage> image, std::string& error) {
    kit::FatFormat f;
    f.label = "DEMO FLOPPY";
    f.volume_id = 0x19960315;
    if (!format(image, 0, FLOPPY_SECTORS, f, error)) return false;
    VolumeWriter v(kit::open_fat(std::make_unique<ImageRegion>(image, 0, FLOPPY_SECTORS)));
    return system_files(v, f.label, error);
}

}   // namespace

int build(const std::string& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = dir + ": " + strerror(errno);
        return 1;
    }
    const std::string hd = dir + "/hd0.img", fd = dir + "/fd0.img";
    const uint32_t disk_sectors = pc::total_sectors(DISK_GEOMETRY);
    if (!write_image(hd, uint64_t(disk_sectors) * SECTOR_SIZE, fill_hard_disk, error)) return 1;
    printf(
        "%s: hard disk of %u cylinders x %u heads x %u sectors (%u MiB); FAT16 partition,"
        " type %02Xh, at sector %u, label DEMO DISK\n",
        hd.c_str(), DISK_GEOMETRY.cylinders, DISK_GEOMETRY.heads, DISK_GEOMETRY.sectors, disk_sectors / 2048,
        partition_type(disk_sectors - PARTITION_START), PARTITION_START);
    if (!write_image(fd, uint64_t(FLOPPY_SECTORS) * SECTOR_SIZE, fill_floppy, error)) return 1;
    printf("%s: 1.44 MB floppy, FAT12, label DEMO FLOPPY\n", fd.c_str());
    return 0;
}

}   // namespace demo
