// SPDX-License-Identifier: MIT
#include <cstring>

#include "frame/frame.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/diff.h"
#include "inspect/text.h"
#include "platform/bios.h"
#include "platform/dos.h"

namespace inspect {

using json::Value;

CheckFile load_file(const Argument& a) {
    if (a.host) return read_host_file(a.text);
    char expanded[FILE_NAME_SIZE] = {0};
    if (full_path(a.text.c_str(), expanded) != 0) throw Failure("'" + a.text + "' is not a DOS path");
    return read_dos_file(expanded);
}

Loaded load_file_and_drive(const Options& o, const char* command) {
    const std::vector<Argument>& args = o.args;
    const bool host = !args.empty() && args[0].host;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].host) throw Failure(std::string(command) + ": --host names the file, before the drive");
    if (args.size() > 2)
        throw Failure(std::string(command) + " takes [file] [drive], or --host PATH [drive]");
    std::optional<std::string> file, drive;
    if (host) {
        if (args.size() > 1) drive = args[1].text;
    } else {
        if (args.size() > 0) file = args[0].text;
        if (args.size() > 1) drive = args[1].text;
    }
    Loaded l;
    l.target = resolve_target(file, drive);
    l.file = host ? read_host_file(args[0].text) : read_dos_file(l.target.file);
    return l;
}

void report_file(Report& r, const CheckFile& f, const char* key, const char* label) {
    auto g = r.group(key, "");
    r.field("name", "", Value::of(f.name));
    r.field("host", "", Value::of(f.host));
    r.field("length", "", Value::of(f.length));
    std::string line = std::string(label);
    line.resize(24, ' ');
    line += (f.host ? "host file " + f.name : f.name) + ", " + std::to_string(f.length) + " bytes";
    if (f.length < RECORD_SIZE) line += " (shorter than a record: zeros complete it, as the load does)";
    if (f.length > RECORD_SIZE) line += " (longer than a record: only its first 1536 bytes count)";
    r.line(line);
}

bool has_header_text(const check_record& rec) {
    return memcmp(rec.header, header_text, HEADER_TEXT_SIZE) == 0;
}

std::optional<std::string> load_refusal(const CheckFile& f, int16_t drive) {
    if (!header_right(f.rec) || computed_sum(f.rec) != get32(f.rec.record_sum))
        return "Wrong version or corrupted checksum file " + f.name + "!";
    if (get16(f.rec.drive) != uint16_t(drive))
        return "File " + f.name + " contains a record of drive " + drive_letter(int16_t(get16(f.rec.drive))) +
               "!";
    return std::nullopt;
}

namespace {

// The drive's boot record and its hard disk's master boot record as they
// are now, read as korvelt -i reads them, decoded as a record's are.
int run_show_live(Report& r, const Options& o) {
    for (const Argument& a : o.args)
        if (a.host) throw Failure("show --live reads no checksum file: it takes [drive] alone");
    if (o.args.size() > 1) throw Failure("show --live takes [drive] alone");
    const Target t = resolve_target(
        std::nullopt, o.args.empty() ? std::nullopt : std::optional<std::string>(o.args[0].text));
    const char letter = drive_letter(t.drive);
    const LiveSector0 s = read_live_sector_0(uint8_t(t.drive));
    if (!s.read)
        throw Failure(std::string("cannot read the boot record of drive ") + letter + ": through DOS");
    // The two sectors and their place as a record would hold them.
    check_record live{};
    memcpy(live.boot_sector, s.bytes, SECTOR_SIZE);
    live.bios_drive = s.bios_drive;
    live.bios_cyl = s.cyl;
    live.bios_head = s.head;
    live.bios_sect = s.sect;
    const bool hard_disk = s.sect != 0 && is_hard_disk(s.bios_drive);
    if (hard_disk && bios_disk(BIOS_READ, s.bios_drive, 0, 0, 1, 1, live.mbr) != BIOS_OK)
        throw Failure("cannot read the master boot record of BIOS drive " + hex8h(s.bios_drive));
    r.field("drive", "live drive", Value::of(std::string(1, letter)),
            std::string(1, letter) + ": as it is now, read through DOS and the BIOS (no checksum file)");
    report_location(r, live);
    {
        auto g = r.group("boot_sector", "boot record (boot_sector)");
        report_boot_sector(r, live.boot_sector);
    }
    if (hard_disk) {
        auto g = r.group("mbr", "master boot record (mbr)");
        report_mbr(r, live.mbr, live.bios_drive, dos_version());
    } else {
        r.field("mbr", "master boot record", Value(), "none: the boot record is not on a hard disk");
    }
    report_hex(r, o, live, hard_disk);
    return 0;
}

}   // namespace

Value sectors_hex(const check_record& rec, bool with_mbr) {
    Value v = Value::object();
    v.set("boot_sector", Value::of(hex_bytes(rec.boot_sector, SECTOR_SIZE, 0)));
    v.set("mbr", with_mbr ? Value::of(hex_bytes(rec.mbr, SECTOR_SIZE, 0)) : Value());
    return v;
}

void report_hex(Report& r, const Options& o, const check_record& rec, bool with_mbr) {
    r.field("hex", "", o.hex ? sectors_hex(rec, with_mbr) : Value());
    if (!o.hex) return;
    r.line("boot record, whole sector");
    {
        auto deeper = r.indented();
        dump_sector(r, rec.boot_sector);
    }
    if (!with_mbr) return;
    r.line("master boot record, whole sector");
    auto deeper = r.indented();
    dump_sector(r, rec.mbr);
}

int run_show(Report& r, const Options& o) {
    if (o.live) return run_show_live(r, o);
    Loaded l = load_file_and_drive(o, "show");
    report_file(r, l.file);
    if (!has_header_text(l.file.rec))
        throw Failure(l.file.name + " is not a KORVELT checksum file: it does not begin with \"" +
                      std::string(header_text, HEADER_TEXT_SIZE - 1) + "\"");
    const bool intact = header_right(l.file.rec) && computed_sum(l.file.rec) == get32(l.file.rec.record_sum);
    {
        auto g = r.group("load", "");
        const std::optional<std::string> refusal = load_refusal(l.file, l.target.drive);
        const std::string letter(1, drive_letter(l.target.drive));
        r.field("protected_drive", "", Value::of(letter));
        r.field("loads", "", Value::of(!refusal));
        r.field("refusal", "", refusal ? Value::of(*refusal) : Value());
        r.line(
            "korvelt -t on drive " + letter + ":  " +
            (refusal ? "would refuse it: " + shown(*refusal, r.terminal()) : std::string("would load it")));
    }
    {
        auto g = r.group("record", "");
        report_record(r, l.file.rec);
    }
    report_hex(r, o, l.file.rec, true);
    return intact ? 0 : 1;
}

}   // namespace inspect
