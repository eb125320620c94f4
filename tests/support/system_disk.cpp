// SPDX-License-Identifier: MIT
#include "support/system_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/test_dirs.h"

namespace test {

const char* const ms_boot_names = "IO      SYSMSDOS   SYS";
const char* const ibm_boot_names = "IBMBIO  COMIBMDOS  COM";
const char* const freedos_boot_name = "KERNEL  SYS";

namespace {

constexpr unsigned HEADS = 16, SECTORS = 63;
// MS-DOS 5 and 6 keep the two names at 1E6h, ending at 1FCh, just
// before the signature.
constexpr size_t BOOT_NAMES_END = 0x1FC;

const DosStamp files_time{1994, 5, 31, 6, 22, 0};

void fill(const SystemDisk& d, const std::vector<DiskFile>& files, const std::string& boot_names) {
    for (const DiskFile& f : files) {
        put_file(d.volume, "::/" + f.name, f.contents, files_time);
        if (!f.attribs.empty()) mattrib(d.volume, f.attribs, "::/" + f.name);
    }
    if (!boot_names.empty()) write_boot_names(d.volume, boot_names);
}

std::vector<DiskFile> system_files(const std::string& bio, const std::string& dos) {
    return {
        {bio, "first system file " + bio + std::string(300, 'b'), {"+h", "+s", "+r"}},
        {dos, "second system file " + dos + std::string(700, 'd'), {"+h", "+s", "+r"}},
        {"COMMAND.COM", "the shell" + std::string(1000, 's'), {}},
        {"KORVELT.EXE", "the program" + std::string(2000, 'k'), {}},
    };
}

}   // namespace

std::vector<DiskFile> ms_dos_files() { return system_files("IO.SYS", "MSDOS.SYS"); }

std::vector<DiskFile> windows98_files() {
    std::string io;
    for (uint32_t i = 0; io.size() < 222390; ++i) io += char(i * 2654435761u >> 24);
    std::string msdos =
        "[Paths]\r\nWinDir=C:\\WINDOWS\r\nWinBootDir=C:\\WINDOWS\r\nHostWinBootDrv=C\r\n\r\n"
        "[Options]\r\nBootGUI=1\r\nDoubleBuffer=1\r\nAutoScan=1\r\nWinVer=4.10.2222\r\n"
        ";Do not remove them (MSDOS.SYS needs to be >1024 bytes).\r\n";
    for (int i = 0; i < 18; ++i) msdos += ";" + std::string(68, 'x') + "\r\n";
    return {
        {"IO.SYS", io, {"+h", "+s", "+r"}},
        {"MSDOS.SYS", msdos, {"+h", "+s", "+r"}},
        {"COMMAND.COM", "the shell of Windows 98" + std::string(93000, 's'), {}},
        {"KORVELT.EXE", "the program" + std::string(2000, 'k'), {}},
    };
}
std::vector<DiskFile> pc_dos_files() { return system_files("IBMBIO.COM", "IBMDOS.COM"); }

std::vector<DiskFile> freedos_files() {
    std::vector<DiskFile> files = system_files("KERNEL.SYS", "");
    files.erase(files.begin() + 1);
    return files;
}

Env SystemDisk::env() const {
    char drive = floppy ? 'A' : 'C';
    return {
        {floppy ? "KORVELT_FD0" : "KORVELT_HD0", image},
        {"KORVELT_SELF", std::string(1, drive) + ":\\KORVELT.EXE"},
        {"COMSPEC", std::string(1, drive) + ":\\COMMAND.COM"},
        {"KORVELT_CLOCK", "2024-05-06 07:08:10"},
    };
}

std::string SystemDisk::write_protected() const {
    return std::string("korvelt: ") + (floppy ? "KORVELT_FD0" : "KORVELT_HD0") + ": cannot write '" + image +
           "': its permission bits grant no write\n";
}

std::string no_volume(const std::string& setting) {
    return "korvelt: " + setting +
           ": its first sector holds neither a partition table that holds up nor a FAT boot sector: DOS "
           "gives "
           "the disk no drive letter\n";
}

Env with(Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
}

std::string alerted(const std::string& messages) {
    return "\n\a" + messages + "\nPress any key to continue ... \n";
}

std::string scan_banner(unsigned cylinders, unsigned heads, unsigned sectors) {
    return "\nScanning hard disk 0 (" + std::to_string(cylinders) + " cylinders x " + std::to_string(heads) +
           " heads x " + std::to_string(sectors) +
           " sectors) for the\nmost recent checksum file data.\n\n"
           "Dots = cylinders, * = valid data found  -  Press Esc to stop scanning:\n";
}

const std::string SCAN_RESTORED =
    "\n\nPut master boot record back in place?  y/n > \n\n-> Master boot record written to disk.\n"
    "\nPut boot record back in place?  y/n > \n\n-> Boot record written to disk.\n"
    "\n-----------------------------------------\n"
    "        Now reboot the system ... \n"
    "-----------------------------------------\n\n\a";

std::string changes_found(const std::vector<std::string>& rows) {
    std::string all;
    for (const std::string& row : rows) all += row;
    const bool one = rows.size() == 1;
    return "\n\a" + all + "\nKORVELT detected " + std::to_string(rows.size()) + " change" + (one ? "" : "s") +
           " in your system. Th" + (one ? "is" : "ese") +
           " could be the result of\n"
           "virus contamination, but may also be caused by normal actions like changing\n"
           "the disk's volume label or upgrading DOS.\n"
           "Use a recent version of a virus scan program to investigate the possibility\n"
           "of virus infection!\n"
           "\nPress any key to continue ... \n";
}

SystemDisk make_hard_disk(const std::string& path, const std::vector<DiskFile>& files,
                          const std::string& boot_names, unsigned cylinders) {
    const unsigned total = cylinders * HEADS * SECTORS;
    make_partitioned_disk(path, cylinders, HEADS, SECTORS,
                          "start=63, size=" + std::to_string(total - 63) + ", type=6, bootable\n");
    return make_system_volume(path, 63, total - 63, files, boot_names);
}

SystemDisk make_system_volume(const std::string& image, uint64_t start, uint64_t sectors,
                              const std::vector<DiskFile>& files, const std::string& boot_names) {
    SystemDisk d;
    d.image = image;
    d.volume = Volume{image, start};
    // An even size: mkfs.fat sizes volumes in KiB.
    format_at(d.volume, sectors & ~uint64_t(1), {"-F", "16"});
    fill(d, files, boot_names);
    return d;
}

namespace {

// A blank image of `bytes` with one partition from `start` to the end as
// sfdisk writes `entry` after it, formatted by mkfs.fat with `fat`.
SystemDisk sfdisk_system_disk(const std::string& path, uint64_t bytes, uint64_t start,
                              const std::string& entry, const std::string& fat,
                              const std::vector<DiskFile>& files) {
    make_blank(path, bytes);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path},
                "start=" + std::to_string(start) + ", " + entry + "\n");
    SystemDisk d;
    d.image = path;
    d.volume = Volume{path, start};
    format_at(d.volume, (bytes / 512 - start) & ~uint64_t(1), {"-F", fat});
    fill(d, files, ms_boot_names);
    return d;
}

}   // namespace

SystemDisk make_sfdisk_hard_disk(const std::string& path, uint64_t bytes,
                                 const std::vector<DiskFile>& files) {
    return sfdisk_system_disk(path, bytes, 2048, "type=6", "16", files);
}

SystemDisk make_fat32_hard_disk(const std::string& path, uint64_t bytes, uint64_t start,
                                const std::vector<DiskFile>& files) {
    SystemDisk d = sfdisk_system_disk(path, bytes, start, "type=c, bootable", "32", files);
    // The backup boot sector (BPB_BkBootSec) with the names too, as SYS writes both.
    const std::vector<uint8_t> boot = read_sector(path, start);
    write_sector(path, start + unsigned(boot[50] | boot[51] << 8), boot);
    return d;
}

SystemDisk make_floppy_disk(const std::string& path, const std::vector<DiskFile>& files,
                            const std::string& boot_names) {
    make_floppy(path, "1440");
    SystemDisk d;
    d.image = path;
    d.volume = Volume{path, 0};
    d.floppy = true;
    fill(d, files, boot_names);
    return d;
}

void write_boot_names(const Volume& v, const std::string& names) {
    std::vector<uint8_t> boot = read_sector(v.image, v.offset);
    if (names.size() > BOOT_NAMES_END - 0x3E) throw std::runtime_error("boot names too long");
    std::memcpy(boot.data() + BOOT_NAMES_END - names.size(), names.data(), names.size());
    write_sector(v.image, v.offset, boot);
}

// One sector at a time, so that large sparse images stay sparse and are
// never read whole.
std::vector<uint8_t> read_sector(const std::string& image, uint64_t lba) {
    std::vector<uint8_t> sector(512);
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("read_sector: cannot open " + image);
    ssize_t n = ::pread(fd, sector.data(), sector.size(), off_t(lba * 512));
    ::close(fd);
    if (n != 512) throw std::runtime_error("read_sector: past the image");
    return sector;
}

void write_sector(const std::string& image, uint64_t lba, const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 512) throw std::runtime_error("write_sector: not one sector");
    int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("write_sector: cannot open " + image);
    struct stat st;
    bool inside = ::fstat(fd, &st) == 0 && (lba + 1) * 512 <= uint64_t(st.st_size);
    ssize_t n = inside ? ::pwrite(fd, bytes.data(), bytes.size(), off_t(lba * 512)) : -1;
    ::close(fd);
    if (!inside) throw std::runtime_error("write_sector: past the image");
    if (n != 512) throw std::runtime_error("write_sector: cannot write " + image);
}

void flip_byte(const std::string& image, uint64_t lba, size_t at) {
    std::vector<uint8_t> sector = read_sector(image, lba);
    sector.at(at) ^= 0xFF;
    write_sector(image, lba, sector);
}

std::vector<std::vector<uint8_t>> all_sectors(const std::string& image) {
    std::vector<uint8_t> all = read_bytes(image);
    std::vector<std::vector<uint8_t>> result;
    for (size_t at = 0; at + 512 <= all.size(); at += 512)
        result.emplace_back(all.begin() + long(at), all.begin() + long(at + 512));
    return result;
}

SectorMap nonzero_sectors(const std::string& image) {
    SectorMap result;
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + image);
    std::vector<uint8_t> chunk(1 << 20);
    // Where the file system cannot tell holes, all of the file is data.
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0;) {
        const off_t end = lseek(fd, data, SEEK_HOLE);
        off_t at = data - data % 512;
        while (at < end) {
            const size_t want = size_t(std::min<off_t>(off_t(chunk.size()), end - at));
            ssize_t n = pread(fd, chunk.data(), want, at);
            if (n <= 0) break;
            std::fill(chunk.begin() + n, chunk.begin() + long((size_t(n) + 511) / 512 * 512), 0);
            for (size_t s = 0; s < size_t(n); s += 512) {
                const auto first = chunk.begin() + long(s), last = first + 512;
                if (std::any_of(first, last, [](uint8_t b) { return b != 0; }))
                    result[uint64_t(at) / 512 + s / 512] = std::vector<uint8_t>(first, last);
            }
            at += n;
        }
        data = lseek(fd, end, SEEK_DATA);
    }
    close(fd);
    return result;
}

void put_partition(uint8_t* sector, uint8_t type, uint32_t start, uint32_t sectors) {
    uint8_t* e = sector + MBR_TABLE;
    std::memset(e, 0, MBR_ENTRIES * MBR_ENTRY_SIZE);
    e[PART_TYPE] = type;
    put32(e + PART_START_LBA, start);
    put32(e + PART_SECTORS, sectors);
    sector[MBR_SIGNATURE] = 0x55;
    sector[MBR_SIGNATURE + 1] = 0xAA;
}

check_record record_of(const std::vector<uint8_t>& bytes) {
    check_record rec{};
    std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof rec));
    return rec;
}

std::vector<uint8_t> bytes_of(const check_record& rec) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
    return std::vector<uint8_t>(p, p + sizeof rec);
}

namespace {

struct RootFile {
    uint64_t data = 0;   // the volume's first data sector, from the image's start
    unsigned per_cluster = 0;
    uint64_t fat = 0;   // the first FAT's first sector
    unsigned fats = 0, fat_size = 0;
    bool fat12 = false;
    unsigned first_cluster = 0;
};

RootFile find_root_file(const Volume& v, const std::string& name) {
    auto le16 = [](const std::vector<uint8_t>& b, size_t at) { return unsigned(b[at] | b[at + 1] << 8); };
    std::vector<uint8_t> boot = read_sector(v.image, v.offset);
    RootFile f;
    f.per_cluster = boot[13];
    const unsigned reserved = le16(boot, 14), root_entries = le16(boot, 17);
    f.fats = boot[16];
    f.fat_size = le16(boot, 22);
    const uint64_t total = le16(boot, 19) ? le16(boot, 19) : le16(boot, 32) | uint64_t(le16(boot, 34)) << 16;
    f.fat = v.offset + reserved;
    const uint64_t root = f.fat + uint64_t(f.fats) * f.fat_size;
    f.data = root + (root_entries * 32 + 511) / 512;
    f.fat12 = (total - (f.data - v.offset)) / f.per_cluster < 4085;
    std::string wanted(11, ' ');
    const size_t dot = name.find('.');
    wanted.replace(0, name.substr(0, dot).size(), name.substr(0, dot));
    if (dot != std::string::npos) wanted.replace(8, name.size() - dot - 1, name.substr(dot + 1));
    for (uint64_t s = root; s < f.data; ++s) {
        std::vector<uint8_t> entries = read_sector(v.image, s);
        for (size_t at = 0; at < 512; at += 32)
            if (std::string(entries.begin() + long(at), entries.begin() + long(at + 11)) == wanted) {
                f.first_cluster = le16(entries, at + 26);
                return f;
            }
    }
    throw std::runtime_error("no " + name + " in the root directory");
}

}   // namespace

uint64_t first_data_sector(const Volume& v, const std::string& name) {
    RootFile f = find_root_file(v, name);
    return f.data + uint64_t(f.first_cluster - 2) * f.per_cluster;
}

uint64_t file_byte_offset(const Volume& v, const std::string& name, uint64_t offset) {
    RootFile f = find_root_file(v, name);
    const std::vector<uint8_t> image = read_bytes(v.image);
    const uint64_t cluster_bytes = uint64_t(f.per_cluster) * 512;
    unsigned cluster = f.first_cluster;
    for (uint64_t skip = offset / cluster_bytes; skip > 0; --skip) {
        const uint64_t at = f.fat * 512 + (f.fat12 ? cluster * 3 / 2 : cluster * 2);
        const unsigned pair = image.at(at) | image.at(at + 1) << 8;
        cluster = f.fat12 ? (cluster & 1 ? pair >> 4 : pair & 0xFFF) : pair;
        if (cluster < 2 || cluster >= (f.fat12 ? 0xFF8u : 0xFFF8u))
            throw std::runtime_error("file_byte_offset: " + name + " ends before that offset");
    }
    return (f.data + uint64_t(cluster - 2) * f.per_cluster) * 512 + offset % cluster_bytes;
}

void cut_chain(const Volume& v, const std::string& name) {
    RootFile f = find_root_file(v, name);
    std::vector<uint8_t> image = read_bytes(v.image);
    for (unsigned copy = 0; copy < f.fats; ++copy) {
        const uint64_t at = (f.fat + uint64_t(copy) * f.fat_size) * 512 +
                            (f.fat12 ? f.first_cluster * 3 / 2 : f.first_cluster * 2);
        if (!f.fat12) {
            image.at(at) = image.at(at + 1) = 0xFF;
        } else if (f.first_cluster & 1) {
            image.at(at) |= 0xF0;
            image.at(at + 1) = 0xFF;
        } else {
            image.at(at) = 0xFF;
            image.at(at + 1) |= 0x0F;
        }
    }
    write_bytes(v.image, image);
}

std::vector<uint8_t> read_dos_file(const Volume& v, const std::string& dos_path) {
    TempDir dir;
    std::string host = dir.file("copy");
    run_tool_ok({"mcopy", "-n", "-i", v.mtools_image(), dos_path, host});
    return read_bytes(host);
}

check_record raw_record(const Placed& p) {
    check_record rec{};
    memcpy(rec.header, header_text, sizeof header_text);
    put16(rec.drive, 2);
    rec.bios_drive = p.bios_drive;
    rec.bios_head = 1;
    rec.bios_sect = 1;
    put32(rec.stamp, p.stamp);
    memset(rec.boot_sector, p.marker, sizeof rec.boot_sector);
    // Its partition starts where the record says the boot record lies, on
    // the scan tests' disks of 4 cylinders, 2 heads and 17 sectors.
    memset(rec.mbr, p.marker + 1, sizeof rec.mbr);
    put_partition(rec.mbr, PART_FAT16_SMALL, 17, (4 * 2 - 1) * 17);
    seal_record(&rec);
    return rec;
}

void put_sectors(const std::string& image, uint64_t lba, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        write_sector(image, lba + i, std::vector<uint8_t>(bytes + 512 * i, bytes + 512 * (i + 1)));
}

std::string bad_sectors_map(uint64_t first, uint64_t end, uint64_t total) {
    char text[256];
    snprintf(text, sizeof text,
             "# Mapfile\n0x00000000 +\n0x%llX 0x%llX +\n0x%llX 0x%llX -\n0x%llX 0x%llX +\n", 0ull,
             (unsigned long long)(first * 512), (unsigned long long)(first * 512),
             (unsigned long long)((end - first) * 512), (unsigned long long)(end * 512),
             (unsigned long long)((total - end) * 512));
    return text;
}

}   // namespace test
