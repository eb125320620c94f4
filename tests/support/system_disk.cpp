#include "support/system_disk.h"

#include <cstring>
#include <stdexcept>

#include "support/test_dirs.h"

namespace test {

const char* const ms_boot_names = "IO      SYSMSDOS   SYS";
const char* const ibm_boot_names = "IBMBIO  COMIBMDOS  COM";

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
std::vector<DiskFile> pc_dos_files() { return system_files("IBMBIO.COM", "IBMDOS.COM"); }

Env SystemDisk::env() const {
    char drive = floppy ? 'A' : 'C';
    return {
        {floppy ? "KORVELT_FD0" : "KORVELT_HD0", image},
        {"KORVELT_SELF", std::string(1, drive) + ":\\KORVELT.EXE"},
        {"COMSPEC", std::string(1, drive) + ":\\COMMAND.COM"},
        {"KORVELT_CLOCK", "2024-05-06 07:08:10"},
    };
}

Env with(Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
}

std::string alerted(const std::string& messages) {
    return "\n\a" + messages + "\nPress any key to continue ... \n";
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

std::vector<uint8_t> read_sector(const std::string& image, uint64_t lba) {
    std::vector<uint8_t> all = read_bytes(image);
    if ((lba + 1) * 512 > all.size()) throw std::runtime_error("read_sector: past the image");
    return std::vector<uint8_t>(all.begin() + long(lba * 512), all.begin() + long((lba + 1) * 512));
}

void write_sector(const std::string& image, uint64_t lba, const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 512) throw std::runtime_error("write_sector: not one sector");
    std::vector<uint8_t> all = read_bytes(image);
    if ((lba + 1) * 512 > all.size()) throw std::runtime_error("write_sector: past the image");
    std::copy(bytes.begin(), bytes.end(), all.begin() + long(lba * 512));
    write_bytes(image, all);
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

uint64_t first_data_sector(const Volume& v, const std::string& name) {
    auto le16 = [](const std::vector<uint8_t>& b, size_t at) { return unsigned(b[at] | b[at + 1] << 8); };
    std::vector<uint8_t> boot = read_sector(v.image, v.offset);
    const unsigned per_cluster = boot[13], reserved = le16(boot, 14), fats = boot[16];
    const unsigned root_entries = le16(boot, 17), fat_size = le16(boot, 22);
    const uint64_t root = v.offset + reserved + uint64_t(fats) * fat_size;
    const uint64_t data = root + (root_entries * 32 + 511) / 512;
    std::string wanted(11, ' ');
    const size_t dot = name.find('.');
    wanted.replace(0, name.substr(0, dot).size(), name.substr(0, dot));
    if (dot != std::string::npos) wanted.replace(8, name.size() - dot - 1, name.substr(dot + 1));
    for (uint64_t s = root; s < data; ++s) {
        std::vector<uint8_t> entries = read_sector(v.image, s);
        for (size_t at = 0; at < 512; at += 32)
            if (std::string(entries.begin() + long(at), entries.begin() + long(at + 11)) == wanted)
                return data + uint64_t(le16(entries, at + 26) - 2) * per_cluster;
    }
    throw std::runtime_error("first_data_sector: no " + name + " in the root directory");
}

std::vector<uint8_t> read_dos_file(const Volume& v, const std::string& dos_path) {
    TempDir dir;
    std::string host = dir.file("copy");
    run_tool_ok({"mcopy", "-n", "-i", v.mtools_image(), dos_path, host});
    return read_bytes(host);
}

}   // namespace test
