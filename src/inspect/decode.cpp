// SPDX-License-Identifier: MIT
#include "inspect/decode.h"

#include <cstddef>
#include <cstring>
#include <set>

#include "inspect/live.h"
#include "inspect/text.h"
#include "pc/dos/partition_table.h"
#include "pc/fat/fat_boot_sector.h"
#include "platform/bios.h"
#include "platform/byte_order.h"
#include "platform/regs.h"
#include "snapshot/snapshot.h"

namespace inspect {

namespace fat = pc::fat;
using json::Value;
using pc::partition_type_name;

namespace {

// In a master boot record: the code ends where the disk signature begins.
constexpr uint16_t MBR_CODE_SIZE = MBR_DISK_SIGNATURE;
// The shortest run of printable bytes worth showing from boot code, and how many are shown.
constexpr size_t MIN_TEXT = 6, MAX_TEXTS = 8;
// Logical drives followed in an extended partition: no more than letters.
constexpr int MAX_CHAIN_LINKS = 26;
// BS_BootSig: 29h marks BS_VolID, BS_VolLab and BS_FilSysType; 28h only BS_VolID.
constexpr uint8_t EXTENDED_BOOT_SIGNATURE = 0x29, SHORT_BOOT_SIGNATURE = 0x28;

std::string bytes_text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

std::string bios_drive_name(uint8_t drive) {
    return is_hard_disk(drive) ? "hard disk " + std::to_string(hard_disk_number(drive))
                               : "floppy drive " + std::to_string(drive);
}

std::string geometry_text(const pc::Chs& g) {
    return std::to_string(g.cylinders) + " x " + std::to_string(g.heads) + " x " + std::to_string(g.sectors);
}

}   // namespace

Value code_texts(const uint8_t* p, size_t n, std::string& shown) {
    Value texts = Value::array();
    size_t start = 0;
    for (size_t i = 0; i <= n && texts.items.size() < MAX_TEXTS; ++i) {
        const bool printable = i < n && p[i] >= 0x20 && p[i] < 0x7F;
        if (printable) continue;
        if (i - start >= MIN_TEXT) {
            const std::string t = bytes_text(p + start, i - start);
            texts.push(Value::of(t));
            shown += (shown.empty() ? "" : ", ") + ("\"" + t + "\"");
        }
        start = i + 1;
    }
    return texts;
}

namespace {

// Where the fields after the BPB stand: FAT32's BPB (BPB_FATSz16 0, its
// size in BPB_FATSz32) goes on where FAT12/16's extended fields begin.
struct ExtendedFields {
    bool fat32;
    uint16_t drive, reserved, boot_sig, vol_id, vol_lab, fs_type, code;
};

constexpr ExtendedFields FAT12_16_FIELDS = {false,    BS_DrvNum, BS_Reserved1,  BS_BootSig,
                                            BS_VolID, BS_VolLab, BS_FilSysType, BS_BootCode};
constexpr ExtendedFields FAT32_FIELDS = {true,       BS32_DrvNum, BS32_DrvNum + 1, BS32_BootSig,
                                         BS32_VolID, BS32_VolLab, BS32_FilSysType, BS32_BootCode};

ExtendedFields extended_fields(const uint8_t* sector) {
    const bool fat32 = get16(sector + BPB_FATSz16) == 0 && get32(sector + BPB_FATSz32) != 0;
    return fat32 ? FAT32_FIELDS : FAT12_16_FIELDS;
}

// FAT32's own BPB fields, by offset and size.
constexpr struct {
    const char* name;
    uint16_t offset, size;
} FAT32_BPB[] = {
    {"BPB_FATSz32", BPB_FATSz32, 4},   {"BPB_ExtFlags", BPB_ExtFlags, 2}, {"BPB_FSVer", BPB_FSVer, 2},
    {"BPB_RootClus", BPB_RootClus, 4}, {"BPB_FSInfo", BPB_FSInfo, 2},     {"BPB_BkBootSec", BPB_BkBootSec, 2},
};

void report_code(Report& r, const uint8_t* sector, uint16_t offset, uint16_t size) {
    auto g = r.group("boot_code", "");
    const bool zero = all_zero(sector + offset, size);
    const uint32_t sum = word_checksum(sector + offset, size);
    std::string texts;
    Value text_list = code_texts(sector + offset, size, texts);
    r.field("offset", "", Value::of(offset));
    r.field("size", "", Value::of(size));
    r.field("zero", "", Value::of(zero));
    r.field("sum", "", Value::of(sum));
    r.field("texts", "", text_list);
    std::string line =
        "boot code               " + std::to_string(size) + " bytes from " + hex16h(offset) + ", ";
    line += zero ? "all zero" : "word sum " + hex32(sum) + (texts.empty() ? "" : "; texts " + texts);
    r.line(line);
}

void report_signature(Report& r, const uint8_t* sector) {
    const bool right = sector[MBR_SIGNATURE] == 0x55 && sector[MBR_SIGNATURE + 1] == 0xAA;
    r.field("signature", "signature", Value::of(hex_bytes(sector + MBR_SIGNATURE, 2, 0)),
            hex_bytes(sector + MBR_SIGNATURE, 2, 0) + (right ? " (right)" : " (not 55AA)"));
    r.field("signature_right", "", Value::of(right));
}

Value chs_value(const uint8_t* p, std::string& shown) {
    const uint32_t head = p[0], sector = packed_sector(p[1]), cylinder = packed_cylinder(p[2], p[1]);
    Value v = Value::object();
    v.set("cylinder", Value::of(cylinder));
    v.set("head", Value::of(head));
    v.set("sector", Value::of(sector));
    shown = std::to_string(cylinder) + "/" + std::to_string(head) + "/" + std::to_string(sector);
    return v;
}

void report_partition_entry(Report& r, const uint8_t* e, int number, uint16_t dos_version) {
    auto g = r.entry("");
    const uint8_t type = e[PART_TYPE];
    const uint32_t start = get32(e + PART_START_LBA), sectors = get32(e + PART_SECTORS);
    std::string start_chs, end_chs;
    r.field("entry", "", Value::of(number));
    r.field("used", "", Value::of(type != 0));
    r.field("boot_flag", "", Value::of(e[PART_BOOT_FLAG]));
    r.field("active", "", Value::of(e[PART_BOOT_FLAG] == 0x80));
    r.field("type", "", Value::of(type));
    r.field("type_name", "", Value::of(partition_type_name(type)));
    r.field("dos_volume", "",
            Value::of(pc::is_dos_partition(type, pc::dos_level(reg_lo(dos_version), reg_hi(dos_version)))));
    r.field("start_chs", "", chs_value(e + PART_START_HEAD, start_chs));
    r.field("end_chs", "", chs_value(e + PART_END_HEAD, end_chs));
    r.field("start", "", Value::of(start));
    r.field("sectors", "", Value::of(sectors));
    r.field("bytes", "", Value::of(uint64_t(sectors) * SECTOR_SIZE));
    std::string line = "partition entry " + std::to_string(number) + "       ";
    if (type == 0 && all_zero(e, MBR_ENTRY_SIZE)) {
        line += "unused";
    } else {
        const uint8_t flag = e[PART_BOOT_FLAG];
        line += flag == 0x80 ? "active, "
                : flag == 0  ? ""
                             : "boot flag " + hex8h(flag) + " (neither 00h nor 80h), ";
        line += "type " + hex8h(type) + " " + partition_type_name(type) + ", CHS " + start_chs + " - " +
                end_chs + ", sectors " + std::to_string(start) + " + " + std::to_string(sectors) + " (" +
                human_size(uint64_t(sectors) * SECTOR_SIZE) + ")";
    }
    r.line(line);
}

void report_logical_drive(Report& r, const uint8_t* logical, uint64_t at, uint64_t end) {
    auto e = r.entry("");
    const uint8_t type = logical[PART_TYPE];
    const uint64_t start = at + get32(logical + PART_START_LBA);
    const uint32_t sectors = get32(logical + PART_SECTORS);
    r.field("record", "", Value::of(at));
    r.field("type", "", Value::of(type));
    r.field("type_name", "", Value::of(partition_type_name(type)));
    r.field("start", "", Value::of(start));
    r.field("sectors", "", Value::of(sectors));
    r.line("logical drive in sector " + std::to_string(at) + ": type " + hex8h(type) + " " +
           partition_type_name(type) + ", sectors " + std::to_string(start) + " + " +
           std::to_string(sectors) + (start + sectors > end ? " (past the extended partition's end)" : ""));
}

// Each extended boot record: one logical drive relative to itself, and the
// link to the next record relative to the extended partition's start.
void report_extended_chain(Report& r, const uint8_t* mbr, uint8_t bios_drive) {
    const uint8_t* extended = nullptr;
    for (int i = 0; i < MBR_ENTRIES && !extended; ++i) {
        const uint8_t* e = mbr + MBR_TABLE + i * MBR_ENTRY_SIZE;
        if (pc::is_extended_partition(e[PART_TYPE])) extended = e;
    }
    std::optional<pc::Chs> g = is_hard_disk(bios_drive) ? bios_geometry(bios_drive) : std::nullopt;
    if (!extended || !g) {
        r.field("extended", "", Value());
        r.field("extended_end", "", Value());
        return;
    }
    const uint64_t base = get32(extended + PART_START_LBA), end = base + get32(extended + PART_SECTORS);
    std::string why = "the last record links to no further one";
    {
        auto list = r.list(
            "extended", "extended partition, followed on " + bios_drive_name(bios_drive) + " as it is now");
        std::set<uint64_t> seen;
        uint8_t record[SECTOR_SIZE];
        for (uint64_t at = base, links = 0;; ++links) {
            if (links == MAX_CHAIN_LINKS) {
                why = "more links than drive letters";
                break;
            }
            if (!seen.insert(at).second) {
                why = "the chain comes back to sector " + std::to_string(at);
                break;
            }
            if (at > UINT32_MAX || read_sector(bios_drive, *g, uint32_t(at), record) != BIOS_OK) {
                why = "sector " + std::to_string(at) + " cannot be read";
                break;
            }
            if (record[MBR_SIGNATURE] != 0x55 || record[MBR_SIGNATURE + 1] != 0xAA) {
                why = "sector " + std::to_string(at) + " has no 55AA signature";
                break;
            }
            report_logical_drive(r, record + MBR_TABLE, at, end);
            const uint8_t* link = record + MBR_TABLE + MBR_ENTRY_SIZE;
            if (!pc::is_extended_partition(link[PART_TYPE]) || get32(link + PART_START_LBA) == 0) break;
            at = base + get32(link + PART_START_LBA);
            if (at >= end) {
                why = "the link points past the extended partition";
                break;
            }
        }
        r.line("(the chain ends: " + why + ")");
    }
    r.field("extended_end", "", Value::of(why));
}

void report_bpb_number(Report& r, const char* name, const uint8_t* sector, size_t offset, size_t size) {
    const uint32_t v = size == 1   ? sector[offset]
                       : size == 2 ? get16(sector + offset)
                                   : get32(sector + offset);
    r.field(name, name, Value::of(v));
}

}   // namespace

const char* fat_type_name(const fat::Layout& layout) {
    return layout.type == fat::FatType::fat12   ? "FAT12"
           : layout.type == fat::FatType::fat16 ? "FAT16"
                                                : "FAT32";
}

std::vector<Region> mbr_regions() {
    std::vector<Region> out{{0, MBR_CODE_SIZE, "boot code"},
                            {MBR_DISK_SIGNATURE, 4, "disk signature"},
                            {MBR_DISK_SIGNATURE + 4, 2, "bytes after the disk signature"}};
    static const struct {
        uint16_t offset, size;
        const char* name;
    } FIELDS[] = {
        {PART_BOOT_FLAG, 1, "boot flag"}, {PART_START_HEAD, 3, "start CHS"},   {PART_TYPE, 1, "type"},
        {PART_END_HEAD, 3, "end CHS"},    {PART_START_LBA, 4, "start sector"}, {PART_SECTORS, 4, "sectors"}};
    for (int i = 0; i < MBR_ENTRIES; ++i)
        for (const auto& f : FIELDS)
            out.push_back({uint16_t(MBR_TABLE + i * MBR_ENTRY_SIZE + f.offset), f.size,
                           "partition entry " + std::to_string(i + 1) + " " + f.name});
    out.push_back({MBR_SIGNATURE, 2, "55AA signature"});
    return out;
}

std::vector<Region> boot_regions(const uint8_t* sector) {
    std::vector<Region> out{
        {BS_jmpBoot, 3, "jump (BS_jmpBoot)"},  {BS_OEMName, 8, "OEM name (BS_OEMName)"},
        {BPB_BytsPerSec, 2, "BPB_BytsPerSec"}, {BPB_SecPerClus, 1, "BPB_SecPerClus"},
        {BPB_RsvdSecCnt, 2, "BPB_RsvdSecCnt"}, {BPB_NumFATs, 1, "BPB_NumFATs"},
        {BPB_RootEntCnt, 2, "BPB_RootEntCnt"}, {BPB_TotSec16, 2, "BPB_TotSec16"},
        {BPB_Media, 1, "BPB_Media"},           {BPB_FATSz16, 2, "BPB_FATSz16"},
        {BPB_SecPerTrk, 2, "BPB_SecPerTrk"},   {BPB_NumHeads, 2, "BPB_NumHeads"},
        {BPB_HiddSec, 4, "BPB_HiddSec"},       {BPB_TotSec32, 4, "BPB_TotSec32"},
    };
    const ExtendedFields x = extended_fields(sector);
    if (x.fat32) {
        for (const auto& f : FAT32_BPB) out.push_back({f.offset, f.size, f.name});
        out.push_back({BPB_BkBootSec + 2, uint16_t(x.drive - BPB_BkBootSec - 2), "BPB_Reserved"});
    }
    uint16_t code = x.drive;
    const uint8_t sig = sector[x.boot_sig];
    if (sig == EXTENDED_BOOT_SIGNATURE || sig == SHORT_BOOT_SIGNATURE) {
        out.push_back({x.drive, 1, "BS_DrvNum"});
        out.push_back({x.reserved, 1, "BS_Reserved1"});
        out.push_back({x.boot_sig, 1, "BS_BootSig"});
        out.push_back({x.vol_id, 4, "BS_VolID"});
        code = x.vol_lab;
        if (sig == EXTENDED_BOOT_SIGNATURE) {
            out.push_back({x.vol_lab, 11, "BS_VolLab"});
            out.push_back({x.fs_type, 8, "BS_FilSysType"});
            code = x.code;
        }
    }
    out.push_back({code, uint16_t(BS_Signature - code), "boot code"});
    out.push_back({BS_Signature, 2, "55AA signature"});
    return out;
}

void report_mbr(Report& r, const uint8_t* sector, uint8_t bios_drive, uint16_t dos_version) {
    r.field("zero", "", Value::of(all_zero(sector, SECTOR_SIZE)));
    if (all_zero(sector, SECTOR_SIZE)) r.line("all zero: no master boot record was read");
    report_code(r, sector, 0, MBR_CODE_SIZE);
    const uint32_t signature = get32(sector + MBR_DISK_SIGNATURE);
    r.field("disk_signature", "disk signature", Value::of(signature), hex32(signature));
    report_partition_table(r, sector, bios_drive, dos_version);
}

void report_partition_table(Report& r, const uint8_t* sector, uint8_t bios_drive, uint16_t dos_version) {
    {
        auto list = r.list("partitions", "");
        for (int i = 0; i < MBR_ENTRIES; ++i)
            report_partition_entry(r, sector + MBR_TABLE + i * MBR_ENTRY_SIZE, i + 1, dos_version);
    }
    report_signature(r, sector);
    report_extended_chain(r, sector, bios_drive);
}

namespace {

// The fields BS_BootSig announces; where the boot code begins after them.
uint16_t report_extended_fields(Report& r, const uint8_t* sector) {
    const ExtendedFields x = extended_fields(sector);
    for (const auto& f : FAT32_BPB) {
        if (!x.fat32) {
            r.field(f.name, "", Value());
        } else if (f.offset == BPB_ExtFlags) {
            r.field(f.name, f.name, Value::of(get16(sector + f.offset)), hex16h(get16(sector + f.offset)));
        } else {
            report_bpb_number(r, f.name, sector, f.offset, f.size);
        }
    }
    const uint8_t sig = sector[x.boot_sig];
    const bool extended = sig == EXTENDED_BOOT_SIGNATURE, some = extended || sig == SHORT_BOOT_SIGNATURE;
    r.field("BS_BootSig", "BS_BootSig", Value::of(sig),
            hex8h(sig) + (extended ? ""
                          : some   ? " (BS_VolID only)"
                                   : " (no extended fields)"));
    if (some) {
        r.field("BS_DrvNum", "BS_DrvNum", Value::of(sector[x.drive]), hex8h(sector[x.drive]));
        const uint32_t id = get32(sector + x.vol_id);
        char text[16];
        snprintf(text, sizeof text, "%04X-%04X", unsigned(id >> 16), unsigned(id & 0xFFFF));
        r.field("BS_VolID", "BS_VolID", Value::of(text));
    } else {
        r.field("BS_DrvNum", "", Value());
        r.field("BS_VolID", "", Value());
    }
    if (extended) {
        r.text_field("BS_VolLab", "BS_VolLab", bytes_text(sector + x.vol_lab, 11));
        r.text_field("BS_FilSysType", "BS_FilSysType", bytes_text(sector + x.fs_type, 8));
    } else {
        r.field("BS_VolLab", "", Value());
        r.field("BS_FilSysType", "", Value());
    }
    return extended ? x.code : some ? x.vol_lab : x.drive;
}

// The 11-byte names a DOS boot sector looks for, in directory form.
void report_boot_names(Report& r, const uint8_t* sector) {
    static const char* const NAMES[][2] = {{"IO      SYS", "IO.SYS"},
                                           {"MSDOS   SYS", "MSDOS.SYS"},
                                           {"IBMBIO  COM", "IBMBIO.COM"},
                                           {"IBMDOS  COM", "IBMDOS.COM"}};
    std::string shown_names;
    {
        auto list = r.list("system_files", "");
        for (const auto& n : NAMES) {
            const uint8_t* at = find_bytes(sector, n[0], SECTOR_SIZE);
            if (!at) continue;
            auto e = r.entry("");
            r.field("name", "", Value::of(n[1]));
            r.field("offset", "", Value::of(unsigned(at - sector)));
            shown_names += (shown_names.empty() ? "" : ", ") + std::string(n[1]) + " at " +
                           hex16h(uint16_t(at - sector));
        }
    }
    r.line("system files named      " + (shown_names.empty() ? std::string("none") : shown_names));
}

}   // namespace

void report_boot_sector(Report& r, const uint8_t* sector) {
    const bool fat_like = pc::looks_like_fat_boot_sector(sector);
    r.field("zero", "", Value::of(all_zero(sector, SECTOR_SIZE)));
    r.field("fat_boot_sector", "looks like", Value::of(fat_like),
            fat_like ? "a FAT boot sector (jump, BPB)"
                     : "no FAT boot sector: the fields below are what DOS would read");
    r.field("BS_jmpBoot", "BS_jmpBoot", Value::of(hex_bytes(sector, 3)));
    r.text_field("BS_OEMName", "BS_OEMName", bytes_text(sector + BS_OEMName, 8));
    report_bpb_number(r, "BPB_BytsPerSec", sector, BPB_BytsPerSec, 2);
    report_bpb_number(r, "BPB_SecPerClus", sector, BPB_SecPerClus, 1);
    report_bpb_number(r, "BPB_RsvdSecCnt", sector, BPB_RsvdSecCnt, 2);
    report_bpb_number(r, "BPB_NumFATs", sector, BPB_NumFATs, 1);
    report_bpb_number(r, "BPB_RootEntCnt", sector, BPB_RootEntCnt, 2);
    report_bpb_number(r, "BPB_TotSec16", sector, BPB_TotSec16, 2);
    r.field("BPB_Media", "BPB_Media", Value::of(sector[BPB_Media]), hex8h(sector[BPB_Media]));
    report_bpb_number(r, "BPB_FATSz16", sector, BPB_FATSz16, 2);
    report_bpb_number(r, "BPB_SecPerTrk", sector, BPB_SecPerTrk, 2);
    report_bpb_number(r, "BPB_NumHeads", sector, BPB_NumHeads, 2);
    report_bpb_number(r, "BPB_HiddSec", sector, BPB_HiddSec, 4);
    report_bpb_number(r, "BPB_TotSec32", sector, BPB_TotSec32, 4);
    const uint16_t code = report_extended_fields(r, sector);
    fat::Layout layout;
    if (fat::read_layout(sector, 0, layout, fat::FatTypes::with_fat32) == DOS_OK) {
        const char* type = fat_type_name(layout);
        r.field("fat_type", "FAT type", Value::of(type),
                std::string(type) + ", " + std::to_string(layout.cluster_count) + " clusters of " +
                    std::to_string(layout.cluster_bytes()) + " bytes");
        r.field("clusters", "", Value::of(layout.cluster_count));
    } else {
        r.field("fat_type", "FAT type", Value(),
                "none: the BPB does not describe a FAT12, FAT16 or FAT32 volume");
        r.field("clusters", "", Value());
    }
    report_code(r, sector, code, uint16_t(BS_Signature - code));
    report_boot_names(r, sector);
    report_signature(r, sector);
}

void report_dir_entry(Report& r, const dir_info& entry, bool system_file) {
    const uint16_t time = get16(entry.time), date = get16(entry.date);
    const uint32_t size = get32(entry.size) & (system_file ? 0x00FFFFFFu : 0xFFFFFFFFu);
    const std::string_view name = field_text(entry.name, sizeof entry.name);
    r.text_field("name", "", name);
    if (system_file) {
        r.text_field("root_path", "", field_text(root_path(entry), ROOT_PATH_SIZE));
        r.field("marked", "", Value::of(entry.size[3] == '\\'));
    }
    r.field("attrib", "", Value::of(entry.attrib));
    Value attributes = Value::array();
    for (uint8_t bit = 1; bit; bit = uint8_t(bit << 1))
        if (entry.attrib & bit) attributes.push(Value::of(attribute_names(bit)));
    r.field("attributes", "", attributes);
    auto d = dos_date(date);
    auto t = dos_time(time);
    r.field("date", "", d ? Value::of(*d) : Value());
    r.field("time", "", t ? Value::of(*t) : Value());
    r.field("size", "", Value::of(size));
}

namespace {

#define FIELD(name, label) \
    { #name, offsetof(check_record, name), sizeof(check_record::name), label }

const std::vector<RecordField> RECORD_FIELDS = {
    FIELD(header, "header"),
    FIELD(dos_version, "DOS version"),
    FIELD(drive, "protected drive"),
    FIELD(bios_drive, "BIOS drive"),
    FIELD(bios_cyl, "bios_cyl"),
    FIELD(bios_head, "bios_head"),
    FIELD(bios_sect, "bios_sect"),
    FIELD(comspec, "COMSPEC"),
    FIELD(volume_label, "volume label"),
    FIELD(sys_ms, "sys_ms (IO.SYS, MSDOS.SYS)"),
    FIELD(sys_ibm, "sys_ibm (IBMBIO.COM, IBMDOS.COM)"),
    FIELD(bio_entry, "first system file"),
    FIELD(dos_entry, "second system file"),
    FIELD(shell_entry, "shell"),
    FIELD(self_entry, "program file"),
    FIELD(bio_sum, "first system file sum"),
    FIELD(dos_sum, "second system file sum"),
    FIELD(shell_sum, "shell sum"),
    FIELD(self_sum, "program file sum"),
    FIELD(record_sum, "record sum"),
    FIELD(stamp, "stamp"),
    FIELD(reserved, "reserved"),
    FIELD(boot_sector, "boot record"),
    FIELD(mbr, "master boot record"),
};

#undef FIELD

const uint8_t* at(const check_record& rec, const RecordField& f) {
    return reinterpret_cast<const uint8_t*>(&rec) + f.offset;
}

std::string entry_line(const dir_info& e, bool system_file, bool terminal) {
    const std::string_view name =
        system_file ? field_text(root_path(e), ROOT_PATH_SIZE) : field_text(e.name, sizeof e.name);
    const uint32_t size = get32(e.size) & (system_file ? 0x00FFFFFFu : 0xFFFFFFFFu);
    std::string line = name.empty() ? std::string("(no name)") : shown(name, terminal);
    line += ", attributes " + hex8h(e.attrib) + " (" + attribute_names(e.attrib) + "), ";
    line += dos_stamp(get16(e.date), get16(e.time)) + ", " + std::to_string(size) + " bytes";
    if (system_file && e.size[3] != '\\')
        line += " (size's top byte " + hex8h(e.size[3]) + ", not the backslash)";
    return line;
}

// The JSON a report function leaves in a report of its own.
template <typename F>
Value json_of(F fill) {
    Report sub(true, false);
    {
        auto g = sub.group("value", "");
        fill(sub);
    }
    return *sub.root().find("value");
}

std::string sector_line(const check_record& rec, const RecordField& f) {
    const uint8_t* s = at(rec, f);
    if (all_zero(s, SECTOR_SIZE)) return "all zero";
    std::string line = "word sum " + hex32(word_checksum(s, SECTOR_SIZE));
    if (f.offset == offsetof(check_record, boot_sector)) {
        line += ", OEM name \"" + shown(bytes_text(s + BS_OEMName, 8), true) + "\"";
    } else {
        int used = 0;
        for (int i = 0; i < MBR_ENTRIES; ++i) used += s[MBR_TABLE + i * MBR_ENTRY_SIZE + PART_TYPE] != 0;
        line += ", " + std::to_string(used) + " partition entr" + (used == 1 ? "y" : "ies") + " in use";
    }
    return line;
}

}   // namespace

const std::vector<RecordField>& record_fields() { return RECORD_FIELDS; }

const RecordField* record_field(const std::string& name) {
    for (const RecordField& f : RECORD_FIELDS)
        if (name == f.name) return &f;
    return nullptr;
}

bool header_right(const check_record& rec) {
    char expected[sizeof rec.header] = {0};
    memcpy(expected, header_text, HEADER_TEXT_SIZE + 1);
    return memcmp(rec.header, expected, sizeof expected) == 0;
}

uint32_t computed_sum(const check_record& rec) {
    check_record copy = rec;
    seal_record(&copy);
    return get32(copy.record_sum);
}

namespace {

FieldValue header_value(const check_record& rec, bool terminal) {
    const std::string_view text = field_text(rec.header, HEADER_TEXT_SIZE);
    Value v = Value::object();
    v.set("text", Value::of(cp437_to_utf8(text)));
    v.set("right", Value::of(header_right(rec)));
    // The end-of-file byte after the text is no part of what a person reads.
    const std::string_view words = text.size() == HEADER_TEXT_SIZE && text.back() == '\x1A'
                                       ? text.substr(0, HEADER_TEXT_SIZE - 1)
                                       : text;
    return {(header_right(rec) ? "right: " : "not this program's: ") + shown(words, terminal), v};
}

FieldValue version_value(const uint8_t* p) {
    char text[16];
    snprintf(text, sizeof text, "%u.%02u", p[0], p[1]);
    Value v = Value::object();
    v.set("major", Value::of(p[0]));
    v.set("minor", Value::of(p[1]));
    return {text, v};
}

FieldValue drive_value(const uint8_t* p) {
    const uint16_t d = get16(p);
    Value v = Value::object();
    v.set("number", Value::of(d));
    v.set("letter", d < 26 ? Value::of(std::string(1, char('A' + d))) : Value());
    return {
        d < 26 ? std::string(1, char('A' + d)) + ":" : "drive number " + std::to_string(d) + " (no letter)",
        v};
}

FieldValue stamp_value(const uint8_t* p) {
    const uint32_t stamp = get32(p);
    Value v = Value::object();
    v.set("raw", Value::of(stamp));
    auto d = dos_date(uint16_t(stamp >> 16));
    auto t = dos_time(uint16_t(stamp));
    v.set("date", d ? Value::of(*d) : Value());
    v.set("time", t ? Value::of(*t) : Value());
    return {stamp ? dos_stamp(uint16_t(stamp >> 16), uint16_t(stamp)) : "none (0)", v};
}

FieldValue reserved_value(const uint8_t* p, size_t size) {
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i) nonzero += p[i] != 0;
    Value v = Value::object();
    v.set("zero", Value::of(nonzero == 0));
    v.set("nonzero_bytes", Value::of(uint64_t(nonzero)));
    return {nonzero ? std::to_string(nonzero) + " bytes not zero" : "all zero", v};
}

}   // namespace

FieldValue field_value(const check_record& rec, const std::string& name, bool terminal) {
    const RecordField* f = record_field(name);
    if (!f) return {"", Value()};
    const uint8_t* p = at(rec, *f);
    const std::string& n = name;
    if (n == "header") return header_value(rec, terminal);
    if (n == "dos_version") return version_value(p);
    if (n == "drive") return drive_value(p);
    if (n == "stamp") return stamp_value(p);
    if (n == "reserved") return reserved_value(p, f->size);
    if (n == "bios_drive") return {hex8h(p[0]) + " (" + bios_drive_name(p[0]) + ")", Value::of(p[0])};
    if (n == "bios_sect")
        return {hex8h(p[0]) + (p[0] ? ": sector " + std::to_string(packed_sector(p[0])) +
                                          ", cylinder bits 8-9 " + std::to_string(p[0] >> 6)
                                    : ": no location captured"),
                Value::of(p[0])};
    if (n == "comspec" || n == "volume_label") {
        const std::string_view text = field_text(p, f->size);
        return {n == "volume_label" ? shown_label(text, terminal)
                : text.empty()      ? "(empty)"
                                    : shown(text, terminal),
                Value::of(cp437_to_utf8(text))};
    }
    if (n == "bio_entry" || n == "dos_entry" || n == "shell_entry" || n == "self_entry") {
        const dir_info& e = *reinterpret_cast<const dir_info*>(p);
        const bool system_file = n == "bio_entry" || n == "dos_entry";
        return {entry_line(e, system_file, terminal),
                json_of([&](Report& r) { report_dir_entry(r, e, system_file); })};
    }
    if (f->size == 4) return {hex32(get32(p)), Value::of(get32(p))};
    if (n == "boot_sector")
        return {sector_line(rec, *f), json_of([&](Report& r) { report_boot_sector(r, p); })};
    if (n == "mbr")
        return {sector_line(rec, *f),
                json_of([&](Report& r) { report_mbr(r, p, rec.bios_drive, get16(rec.dos_version)); })};
    return {std::to_string(p[0]), Value::of(p[0])};
}

void report_location(Report& r, const check_record& rec) {
    auto g = r.group("location", "");
    const bool captured = rec.bios_sect != 0;
    const uint32_t cylinder = packed_cylinder(rec.bios_cyl, rec.bios_sect),
                   sector = packed_sector(rec.bios_sect);
    r.field("captured", "", Value::of(captured));
    r.field("bios_drive", "", Value::of(rec.bios_drive));
    r.field("bios_cyl", "", Value::of(rec.bios_cyl));
    r.field("bios_head", "", Value::of(rec.bios_head));
    r.field("bios_sect", "", Value::of(rec.bios_sect));
    r.field("disk", "", Value::of(bios_drive_name(rec.bios_drive)));
    r.field("cylinder", "", Value::of(cylinder));
    r.field("head", "", Value::of(rec.bios_head));
    r.field("sector", "", Value::of(sector));
    std::optional<pc::Chs> geometry = bios_geometry(rec.bios_drive);
    std::optional<uint32_t> lba;
    if (geometry) lba = pc::chs_to_lba(*geometry, {cylinder, rec.bios_head, sector});
    Value gv;
    if (geometry) {
        gv = Value::object();
        gv.set("cylinders", Value::of(geometry->cylinders));
        gv.set("heads", Value::of(geometry->heads));
        gv.set("sectors", Value::of(geometry->sectors));
    }
    r.field("geometry", "", gv);
    r.field("sector_number", "", lba ? Value::of(*lba) : Value());
    std::string line = "boot record location    ";
    if (!captured) {
        line += "none captured (bios_sect 0)";
    } else {
        line += "BIOS drive " + hex8h(rec.bios_drive) + " (" + bios_drive_name(rec.bios_drive) +
                "), cylinder " + std::to_string(cylinder) + ", head " + std::to_string(rec.bios_head) +
                ", sector " + std::to_string(sector) + "; ";
        if (!geometry)
            line += "that drive is not in the machine now";
        else if (!lba)
            line += "outside today's geometry " + geometry_text(*geometry);
        else
            line += "sector " + std::to_string(*lba) + " under today's geometry " + geometry_text(*geometry);
    }
    r.line(line);
}

namespace {

std::string family(const check_record& rec) {
    if (rec.sys_ms == 1 && rec.sys_ibm == 0) return "IO.SYS and MSDOS.SYS";
    if (rec.sys_ms == 0 && rec.sys_ibm == 1) return "IBMBIO.COM and IBMDOS.COM";
    if (is_kernel_family(rec)) return "KERNEL.SYS alone (FreeDOS), no second system file";
    if (rec.sys_ms == 0 && rec.sys_ibm == 0) return "not settled (both flags 0)";
    return "flags " + std::to_string(rec.sys_ms) + " and " + std::to_string(rec.sys_ibm) +
           ": not a record install writes";
}

// Bytes after the text's NUL: part of the field, compared and summed, but no
// part of what a person sees.
void note_tail(Report& r, const char* field, size_t size, const char* label) {
    const size_t length = field_text(field, size).size();
    size_t nonzero = 0;
    for (size_t i = length; i < size; ++i) nonzero += field[i] != 0;
    if (nonzero)
        r.line(std::string(label) + ": " + std::to_string(nonzero) + " bytes after its end are not zero");
}

void field_line(Report& r, const check_record& rec, const char* name, const char* label) {
    FieldValue v = field_value(rec, name, r.terminal());
    r.field(name, label, v.json, v.shown);
}

}   // namespace

Value place_json(const pc::ChsAddress& at, uint32_t sector_number) {
    Value v = Value::object();
    v.set("cylinder", Value::of(at.cylinder));
    v.set("head", Value::of(at.head));
    v.set("sector", Value::of(at.sector));
    v.set("sector_number", Value::of(sector_number));
    return v;
}

std::string place_text(const pc::ChsAddress& at, uint32_t sector_number) {
    return "cylinder " + std::to_string(at.cylinder) + ", head " + std::to_string(at.head) + ", sector " +
           std::to_string(at.sector) + " (sector " + std::to_string(sector_number) + ")";
}

void report_record(Report& r, const check_record& rec) {
    field_line(r, rec, "header", "header");
    {
        const uint32_t stored = get32(rec.record_sum), computed = computed_sum(rec);
        auto g = r.group("record_sum", "");
        r.field("stored", "", Value::of(stored));
        r.field("computed", "", Value::of(computed));
        r.field("holds", "", Value::of(stored == computed));
        r.line("record sum              " + hex32(stored) +
               (stored == computed ? " (holds)"
                                   : " (wrong: the record's bytes sum to " + hex32(computed) + ")"));
    }
    field_line(r, rec, "drive", "protected drive");
    field_line(r, rec, "dos_version", "DOS version");
    report_location(r, rec);
    field_line(r, rec, "comspec", "COMSPEC");
    note_tail(r, rec.comspec, sizeof rec.comspec, "COMSPEC");
    field_line(r, rec, "volume_label", "volume label");
    note_tail(r, rec.volume_label, sizeof rec.volume_label, "volume label");
    r.field("sys_ms", "", Value::of(rec.sys_ms));
    r.field("sys_ibm", "", Value::of(rec.sys_ibm));
    r.field("system_files", "system files", Value::of(family(rec)));
    static const char* const ENTRIES[][3] = {{"bio_entry", "bio_sum", "first system file"},
                                             {"dos_entry", "dos_sum", "second system file"},
                                             {"shell_entry", "shell_sum", "shell"},
                                             {"self_entry", "self_sum", "program file"}};
    for (const auto& e : ENTRIES) {
        FieldValue entry = field_value(rec, e[0], r.terminal());
        FieldValue sum = field_value(rec, e[1], r.terminal());
        // KERNEL.SYS alone leaves the second file's entry and sum empty.
        if (is_kernel_family(rec) && std::string(e[0]) == "dos_entry") {
            r.field(e[0], e[2], entry.json, "none: KERNEL.SYS is the only one");
            r.field(e[1], "", sum.json);
            continue;
        }
        r.field(e[0], e[2], entry.json, entry.shown + ", sum " + sum.shown);
        r.field(e[1], "", sum.json);
    }
    field_line(r, rec, "stamp", "stamp");
    field_line(r, rec, "reserved", "reserved");
    {
        auto g = r.group("boot_sector", "boot record (boot_sector)");
        report_boot_sector(r, rec.boot_sector);
    }
    {
        auto g = r.group("mbr", "master boot record (mbr)");
        report_mbr(r, rec.mbr, rec.bios_drive, get16(rec.dos_version));
    }
}

}   // namespace inspect
