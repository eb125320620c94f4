// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/text.h"
#include "pc/board/machine.h"
#include "pc/board/warnings.h"
#include "pc/common/reasons.h"
#include "pc/dos/partition_table.h"
#include "pc/fat/fat_boot_sector.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "snapshot/snapshot.h"

namespace inspect {

using json::Value;

namespace {

const uint8_t BIOS_DRIVES[] = {0x00, 0x01, 0x80, 0x81, 0x82, 0x83};

std::string setting_of(uint8_t drive) {
    return is_hard_disk(drive) ? "KORVELT_HD" + std::to_string(hard_disk_number(drive))
                               : "KORVELT_FD" + std::to_string(drive);
}

Value chs_json(const pc::Chs& g) {
    Value v = Value::object();
    v.set("cylinders", Value::of(g.cylinders));
    v.set("heads", Value::of(g.heads));
    v.set("sectors", Value::of(g.sectors));
    return v;
}

std::string chs_text(const pc::Chs& g) {
    return std::to_string(g.cylinders) + " x " + std::to_string(g.heads) + " x " + std::to_string(g.sectors);
}

void report_disk(Report& r, uint8_t drive, const pc::DriveFacts& f) {
    const pc::Config& c = pc::machine().config;
    const auto& setting = is_hard_disk(drive) ? c.hard_disks[hard_disk_number(drive)] : c.floppies[drive];
    auto e = r.entry((is_hard_disk(drive) ? "hard disk " + std::to_string(hard_disk_number(drive))
                                          : "floppy drive " + std::to_string(drive)) +
                     " (BIOS drive " + hex8h(drive) + ", " + setting_of(drive) + ")");
    r.field("bios_drive", "", Value::of(drive));
    r.field("setting", "", Value::of(setting_of(drive)));
    r.field("image", "image", Value::of(f.path));
    r.field("format", "format", Value::of(f.format));
    r.field("bytes", "size", Value::of(f.bytes),
            std::to_string(f.bytes) + " bytes (" + human_size(f.bytes) + ")");
    r.field("geometry", "geometry", chs_json(f.geometry), chs_text(f.geometry) + ", from " + f.geometry_from);
    r.field("geometry_from", "", Value::of(f.geometry_from));
    r.field("map", "", setting && setting->map ? Value::of(*setting->map) : Value());
    if (setting && setting->map) r.line("mapfile                 " + *setting->map);
    if (!is_hard_disk(drive)) {
        r.field("partition_table", "", Value());
        return;
    }
    uint8_t mbr[SECTOR_SIZE];
    if (bios_disk(BIOS_READ, drive, 0, 0, 1, 1, mbr) != BIOS_OK) {
        r.field("partition_table", "partition table", Value(), "its first sector cannot be read");
        return;
    }
    auto g = r.group("partition_table", "partition table");
    report_partition_table(r, mbr, drive, dos_version());
}

std::string volume_label(char letter) {
    char pattern[] = "x:\\*.*";
    pattern[0] = letter;
    std::string label;
    if (find_into_buf(pattern, ATTR_VOLUME) == 0)
        label = std::string(field_text(find_buf + FIND_NAME, FIND_NAME_SIZE));
    dos_set_dta(saved_dta);
    return label;
}

// Logical sector n of a drive through DOS, as the boot record is read.
bool read_logical_sector(uint8_t drive, uint32_t n, uint8_t* buffer) {
    set_abs_packet(n, 1, buffer);
    return read_boot_sector(drive) == 0;
}

// What follows sector 0 of a FAT32 volume's boot record: the FSInfo sector
// and, on Windows 9x, the boot code's next stage in sector 2, neither of
// which the checksum record holds; and the backup of sector 0.
void report_fat32_boot_record(Report& r, uint8_t drive, const uint8_t* sector0) {
    {
        auto list = r.list("boot_record_sectors", "");
        for (uint32_t n = 1; n <= 2; ++n) {
            auto e = r.entry("");
            uint8_t sector[SECTOR_SIZE];
            const bool read = read_logical_sector(drive, n, sector);
            const bool fs_info = read && get32(sector + pc::fat::FSI_LeadSig) == pc::fat::FSI_LEAD_SIG &&
                                 get32(sector + pc::fat::FSI_StrucSig) == pc::fat::FSI_STRUC_SIG;
            const bool zero =
                read && std::all_of(sector, sector + SECTOR_SIZE, [](uint8_t b) { return b == 0; });
            const uint32_t sum = word_checksum(sector, SECTOR_SIZE);
            std::string texts;
            r.field("sector", "", Value::of(n));
            r.field("read", "", Value::of(read));
            r.field("fs_info", "", read ? Value::of(fs_info) : Value());
            r.field("zero", "", read ? Value::of(zero) : Value());
            r.field("sum", "", read ? Value::of(sum) : Value());
            r.field("texts", "", read ? code_texts(sector, SECTOR_SIZE, texts) : Value());
            std::string line = "boot record sector " + std::to_string(n) + "    ";
            if (!read)
                line += "cannot be read";
            else
                line += std::string(fs_info ? "FSInfo, " : "") +
                        (zero ? "all zero"
                              : "word sum " + hex32(sum) + (texts.empty() ? "" : "; texts " + texts));
            r.line(line + "; not in the checksum record");
        }
    }
    const uint16_t backup = get16(sector0 + BPB_BkBootSec);
    uint8_t copy[SECTOR_SIZE];
    const bool read = backup != 0 && read_logical_sector(drive, backup, copy);
    const bool same = read && memcmp(copy, sector0, SECTOR_SIZE) == 0;
    r.field("backup_boot_sector", "", backup ? Value::of(backup) : Value());
    r.field("backup_same", "", read ? Value::of(same) : Value());
    std::string shown = "none (BPB_BkBootSec 0)";
    if (backup)
        shown = "sector " + std::to_string(backup) + " (BPB_BkBootSec), " +
                (!read  ? "cannot be read"
                 : same ? "the same as sector 0"
                        : "differs from sector 0");
    r.line("backup boot sector      " + shown);
}

void report_volume(Report& r, const LiveSector0& s, uint8_t drive) {
    pc::fat::Layout layout;
    if (!s.read) {
        r.field("volume", "volume", Value(), "its logical sector 0 cannot be read through INT 25h");
        return;
    }
    auto g = r.group("volume", "");
    const bool fat = pc::fat::read_layout(s.bytes, 0, layout, pc::fat::FatTypes::with_fat32) == DOS_OK;
    const std::string type = !fat ? "no FAT12, FAT16 or FAT32 BPB" : fat_type_name(layout);
    r.field("fat_type", "", fat ? Value::of(type) : Value());
    r.field("sectors", "", fat ? Value::of(layout.total_sectors) : Value());
    r.field("bytes", "", fat ? Value::of(uint64_t(layout.total_sectors) * SECTOR_SIZE) : Value());
    r.line("volume                  " + type +
           (fat ? ", " + std::to_string(layout.total_sectors) + " sectors (" +
                      human_size(uint64_t(layout.total_sectors) * SECTOR_SIZE) + ")"
                : ""));
    if (fat && layout.fat32()) {
        report_fat32_boot_record(r, drive, s.bytes);
    } else {
        r.field("boot_record_sectors", "", Value());
        r.field("backup_boot_sector", "", Value());
        r.field("backup_same", "", Value());
    }
}

// Which part of its disk a volume whose boot record lies at `lba` is.
std::string partition_of(uint8_t drive, uint32_t lba) {
    if (!is_hard_disk(drive)) return "";
    uint8_t mbr[SECTOR_SIZE];
    if (bios_disk(BIOS_READ, drive, 0, 0, 1, 1, mbr) != BIOS_OK) return "";
    if (lba == 0) return "the whole disk, which has no partition table";
    bool extended = false;
    for (int i = 0; i < MBR_ENTRIES; ++i) {
        const auto e = pc::partition_entries(mbr)[size_t(i)];
        if (e.type != 0 && e.start == lba) return "partition entry " + std::to_string(i + 1);
        extended = extended || pc::is_extended_partition(e.type);
    }
    return extended ? "a logical drive of the extended partition" : "";
}

void report_letter(Report& r, char letter) {
    const pc::Config& c = pc::machine().config;
    auto e = r.entry(std::string(1, letter) + ":");
    r.field("letter", "", Value::of(std::string(1, letter)));
    const auto host = c.host_drives.find(letter);
    const auto ram = c.ram_drives.find(letter);
    if (host != c.host_drives.end() || (letter == 'Z' && ram == c.ram_drives.end())) {
        const std::string path = host != c.host_drives.end() ? host->second : c.exe_dir;
        r.field("kind", "kind", Value::of("host directory"),
                host != c.host_drives.end() ? "host directory (KORVELT_DRIVE_" + std::string(1, letter) + ")"
                                            : "host directory: the program's own, read-only");
        r.field("path", "directory", Value::of(path));
        r.field("volume_label", "", Value());
        r.field("unreadable", "", Value());
        r.field("bios", "", Value());
        r.field("volume", "", Value());
        return;
    }
    const LiveSector0 s = read_live_sector_0(uint8_t(letter - 'A'));
    const bool bios = s.sect != 0;
    std::string kind = ram != c.ram_drives.end()    ? "RAM drive"
                       : !bios                      ? "drive"
                       : is_hard_disk(s.bios_drive) ? "hard disk volume"
                                                    : "floppy";
    r.field("kind", "kind", Value::of(kind),
            kind + (ram != c.ram_drives.end() ? " (KORVELT_RAMDRIVE_" + std::string(1, letter) + ")" : ""));
    r.field("path", "", ram != c.ram_drives.end() ? Value::of(ram->second) : Value());
    if (ram != c.ram_drives.end()) r.line("image                   " + ram->second);
    pc::reasons().forget();
    const std::string label = volume_label(letter);
    r.field("volume_label", "volume label", Value::of(cp437_to_utf8(label)),
            shown_label(label, r.terminal()));
    // The label's search is DOS's first look at the volume: what it could
    // not read there, it says why.
    const std::optional<std::string> unreadable = pc::reasons().take();
    r.field("unreadable", unreadable ? "DOS cannot read it" : "",
            unreadable ? Value::of(*unreadable) : Value(),
            unreadable ? shown(*unreadable, r.terminal()) : "");
    if (bios) {
        const uint32_t cylinder = packed_cylinder(s.cyl, s.sect);
        std::optional<pc::Chs> g = bios_geometry(s.bios_drive);
        // A plain number: GCC 12 takes an optional's value here for unset.
        uint32_t lba = 0;
        bool placed = false;
        if (g)
            if (auto n = pc::chs_to_lba(*g, {cylinder, s.head, packed_sector(s.sect)}))
                lba = *n, placed = true;
        Value v = Value::object();
        v.set("bios_drive", Value::of(s.bios_drive));
        v.set("cylinder", Value::of(cylinder));
        v.set("head", Value::of(s.head));
        v.set("sector", Value::of(packed_sector(s.sect)));
        v.set("sector_number", placed ? Value::of(lba) : Value());
        const std::string where = placed ? partition_of(s.bios_drive, lba) : "";
        v.set("partition", where.empty() ? Value() : Value::of(where));
        r.field("bios", "boot record at", v,
                "BIOS drive " + hex8h(s.bios_drive) + ", cylinder " + std::to_string(cylinder) + ", head " +
                    std::to_string(s.head) + ", sector " + std::to_string(packed_sector(s.sect)) +
                    (placed ? " (sector " + std::to_string(lba) + ")" : "") +
                    (where.empty() ? "" : ": " + where));
    } else {
        r.field("bios", "", Value());
    }
    report_volume(r, s, uint8_t(letter - 'A'));
}

}   // namespace

int run_machine(Report& r, const Options& o) {
    if (!o.args.empty()) throw Failure("machine takes no arguments");
    {
        // What korvelt says as it starts on this machine, and what it
        // refuses on one without a disk.
        std::vector<std::string> lines = pc::machine_warnings(pc::machine());
        if (!pc::has_a_disk(pc::machine()))
            lines.insert(lines.begin(),
                         "no disk is set: set KORVELT_HD0 or KORVELT_FD0 (korvelt refuses every operation)");
        auto list = r.list("warnings", lines.empty() ? "" : "What korvelt says as it starts");
        for (const std::string& line : lines) {
            r.field("", "", Value::of(line));
            r.line("korvelt: " + shown(line, r.terminal()));
        }
    }
    {
        auto list = r.list("disks", "Disks");
        for (uint8_t drive : BIOS_DRIVES)
            if (auto f = pc::machine().disks.facts(drive)) report_disk(r, drive, *f);
    }
    {
        auto list = r.list("drives", "Drives");
        char root[] = "x:\\";
        char out[128];
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            root[0] = letter;
            if (dos_truename(root, out) == 0) report_letter(r, letter);
        }
    }
    const pc::Config& c = pc::machine().config;
    auto g = r.group("dos", "DOS");
    const uint16_t version = dos_version();
    char text[16];
    snprintf(text, sizeof text, "%u.%02u", reg_lo(version), reg_hi(version));
    r.field("version", "version", Value::of(text));
    const std::string boot(1, char('A' + dos_boot_drive() - 1));
    r.field("boot_drive", "boot drive", Value::of(boot), boot + ": " + pc::machine().dos.drives().boot_why);
    r.field("boot_drive_why", "", Value::of(pc::machine().dos.drives().boot_why));
    char cwd[128] = {0};
    r.field("current_directory", "current directory", dos_truename(".", cwd) == 0 ? Value::of(cwd) : Value());
    const char* comspec = dos_getenv("COMSPEC");
    r.text_field("comspec", "COMSPEC", comspec ? comspec : "");
    const std::string config_sys = std::string(1, char('A' + dos_boot_drive() - 1)) + ":\\CONFIG.SYS";
    switch (pc::machine().dos.comspec_source()) {
        case pc::ComspecSource::host:
            r.field("comspec_from", "COMSPEC set by", Value::of("host"), "the host's COMSPEC");
            break;
        case pc::ComspecSource::config_sys:
            r.field("comspec_from", "COMSPEC set by", Value::of("config_sys"),
                    "the shell SHELL= in " + config_sys + " names");
            break;
        case pc::ComspecSource::boot_drive_root:
            r.field("comspec_from", "COMSPEC set by", Value::of("boot_drive_root"),
                    "COMMAND.COM of the boot drive: no SHELL= in " + config_sys);
            break;
    }
    r.field("program", "korvelt as DOS knows it", Value::of(program_name));
    r.field("clock", "clock", c.clock ? Value::of("pinned by KORVELT_CLOCK") : Value::of("the host's"));
    r.field("keep", "KORVELT_KEEP", c.keep ? Value::of(*c.keep) : Value());
    return 0;
}

}   // namespace inspect
