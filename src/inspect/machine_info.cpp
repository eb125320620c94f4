// SPDX-License-Identifier: MIT
#include <cstring>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/text.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "pc/dos/partition_table.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/board/machine.h"
#include "pc/board/warnings.h"
#include "pc/common/reasons.h"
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
    report_partition_table(r, mbr, drive);
}

// A drive's logical sector 0 through INT 25h, with the BIOS request DOS
// made for it observed as korvelt observes it.
struct Sector0 {
    bool read = false;
    uint8_t bytes[SECTOR_SIZE] = {};
    uint8_t bios_drive = 0, cyl = 0, head = 0, sect = 0;
};

Sector0 read_sector_0(uint8_t drive) {
    Sector0 s;
    memset(&current_rec.bios_drive, 0, 4);
    set_abs_packet(0, 1, s.bytes);
    hook_int13(1);
    s.read = read_boot_sector(drive) == 0;
    hook_int13(0);
    s.bios_drive = current_rec.bios_drive;
    s.cyl = current_rec.bios_cyl;
    s.head = current_rec.bios_head;
    s.sect = current_rec.bios_sect;
    memset(&current_rec.bios_drive, 0, 4);
    return s;
}

std::string volume_label(char letter) {
    char pattern[] = "x:\\*.*";
    pattern[0] = letter;
    std::string label;
    if (find_first(pattern, ATTR_VOLUME) == 0)
        label = std::string(field_text(find_buf + FIND_NAME, FIND_NAME_SIZE));
    dos_set_dta(saved_dta);
    return label;
}

void report_volume(Report& r, const Sector0& s) {
    pc::fat::Layout layout;
    if (!s.read) {
        r.field("volume", "volume", Value(), "its logical sector 0 cannot be read through INT 25h");
        return;
    }
    auto g = r.group("volume", "");
    const bool fat = pc::fat::read_layout(s.bytes, 0, layout) == DOS_OK;
    const char* type = !fat                                     ? "no FAT12 or FAT16 BPB"
                       : layout.type == pc::fat::FatType::fat12 ? "FAT12"
                                                                : "FAT16";
    r.field("fat_type", "", fat ? Value::of(type) : Value());
    r.field("sectors", "", fat ? Value::of(layout.total_sectors) : Value());
    r.field("bytes", "", fat ? Value::of(uint64_t(layout.total_sectors) * SECTOR_SIZE) : Value());
    r.line("volume                  " + std::string(type) +
           (fat ? ", " + std::to_string(layout.total_sectors) + " sectors (" +
                      human_size(uint64_t(layout.total_sectors) * SECTOR_SIZE) + ")"
                : ""));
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
    const Sector0 s = read_sector_0(uint8_t(letter - 'A'));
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
    report_volume(r, s);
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
