// SPDX-License-Identifier: MIT
#include "archive/image_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "archive/catalogue.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "inspect/commands.h"
#include "inspect/live.h"
#include "inspect/text.h"
#include "ops/ops.h"
#include "ops/test_rows.h"
#include "pc/board/process.h"
#include "pc/common/floppy_formats.h"
#include "pc/common/sha256.h"
#include "pc/cpu/ivt.h"
#include "pc/dos/partition_table.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/interfaces/disk.h"
#include "platform/bios.h"
#include "platform/dos.h"

namespace archive {

namespace {

// Where a master boot record holds the disk's signature.
constexpr size_t MBR_DISK_SIGNATURE = 440;

const char FLOPPY[] = "floppy";
const char HARD_DISK[] = "hard disk";

void write_result(int fd, const Value& doc) {
    const std::string line = inspect::json::write_line(doc);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

[[noreturn]] void finish(int fd, const Value& doc) {
    write_result(fd, doc);
    ::_exit(0);
}

// The BIOS of an archive's machine writes nothing: every request that would
// change a disk is refused as a write-protected disk refuses it.
int_vector bios_disk;

void refuse_writes(cpu_regs& r) {
    switch (reg_hi(r.ax)) {
        case BIOS_WRITE:
        case 0x05:   // format a track
        case 0x06:
        case 0x07:
        case 0x0B:   // write long
        case 0x43:   // extended write
            set_lo(r.ax, 0);
            set_hi(r.ax, BIOS_WRITE_PROTECTED);
            r.carry = true;
            return;
        default: cpu_chain(bios_disk, r);
    }
}

void protect_disks() {
    bios_disk = pc::ivt().get(INT_DISK);
    pc::ivt().set(INT_DISK, {refuse_writes, "korvelt-archive: disks read only"});
}

std::chrono::milliseconds lock_wait(const MachineSettings& s) {
    for (const std::string& setting : s.passed)
        if (setting.rfind("KORVELT_LOCK_WAIT=", 0) == 0)
            return std::chrono::milliseconds(atol(setting.c_str() + 18));
    return std::chrono::milliseconds(5000);
}

// The format as a disk setting names it, so that a check reads the image as
// it was recorded, whatever its first sector claims now.
std::string setting_format(const std::string& format_name) {
    return format_name == "fixed VHD" ? "vpc" : format_name;
}

// The machine for one image; the line that refused it, or none.
std::optional<std::string> boot_for(const std::string& image, bool floppy, const std::string& format,
                                    const std::string& dos, const std::string& scratch,
                                    const MachineSettings& s) {
    const std::string disk = floppy ? "KORVELT_FD0" : "KORVELT_HD0";
    std::vector<std::string> settings = s.passed;
    for (auto it = settings.begin(); it != settings.end();)
        it = !dos.empty() && it->rfind("KORVELT_DOS=", 0) == 0 ? settings.erase(it) : it + 1;
    settings.push_back(disk + "=" + image);
    settings.push_back(disk + "_FORMAT=" + format);
    settings.push_back("KORVELT_DRIVE_Y=" + s.program_dir);
    settings.push_back("KORVELT_SELF=Y:\\" + s.program_name);
    if (!scratch.empty()) settings.push_back("KORVELT_DRIVE_X=" + scratch);
    if (!dos.empty()) settings.push_back("KORVELT_DOS=" + dos);
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    static char program[] = "korvelt";
    char* argv[] = {program, nullptr};
    pc::MachineOptions options;
    options.before_dos = protect_disks;
    if (auto error = pc::boot_from_environment(1, argv, envp.data(), options)) return error;
    inspect::start_logic(pc::machine().config);
    return std::nullopt;
}

// The volume serial number a FAT boot record carries, or none. FAT32's
// extended fields stand after its longer BPB, which has no 16-bit FAT size.
std::optional<std::string> serial_of(const uint8_t* sector) {
    namespace fat = pc::fat;
    if (!pc::looks_like_fat_boot_sector(sector)) return std::nullopt;
    const bool fat32 = get16(sector + fat::BPB_FATSz16) == 0;
    const uint8_t sig = sector[fat32 ? fat::BS32_BootSig : fat::BS_BootSig];
    if (sig != 0x28 && sig != 0x29) return std::nullopt;
    const uint32_t id = get32(sector + (fat32 ? fat::BS32_VolID : fat::BS_VolID));
    if (id == 0) return std::nullopt;
    char text[16];
    snprintf(text, sizeof text, "%04X-%04X", unsigned(id >> 16), unsigned(id & 0xFFFF));
    return std::string(text);
}

// What tells this disk from another: its size, format and geometry, the
// master boot record's disk signature, every volume's serial number.
Value identity_of(uint8_t drive) {
    Value v = Value::object();
    const auto facts = pc::machine().disks.facts(drive);
    v.set("bytes", facts ? Value::of(facts->bytes) : Value());
    v.set("format", facts ? Value::of(facts->format) : Value());
    Value geometry;
    if (facts) {
        geometry = Value::object();
        geometry.set("cylinders", Value::of(facts->geometry.cylinders));
        geometry.set("heads", Value::of(facts->geometry.heads));
        geometry.set("sectors", Value::of(facts->geometry.sectors));
    }
    v.set("geometry", geometry);
    uint8_t sector0[SECTOR_SIZE];
    const std::optional<pc::Chs> g = inspect::bios_geometry(drive);
    const bool read = g && inspect::read_sector(drive, *g, 0, sector0) == BIOS_OK;
    const bool table = read && is_hard_disk(drive) && pc::valid_partition_table(sector0);
    v.set("disk_signature", table ? Value::of(get32(sector0 + MBR_DISK_SIGNATURE)) : Value());
    Value serials = Value::array();
    if (table) {
        const pc::DiskVolumes volumes = pc::find_disk_volumes(
            sector0, [&](uint32_t lba, uint8_t* out) { return inspect::read_sector(drive, *g, lba, out); });
        std::vector<pc::VolumeExtent> all = volumes.primaries;
        all.insert(all.end(), volumes.logicals.begin(), volumes.logicals.end());
        uint8_t boot[SECTOR_SIZE];
        for (const pc::VolumeExtent& e : all)
            if (inspect::read_sector(drive, *g, e.start, boot) == BIOS_OK)
                if (auto serial = serial_of(boot)) serials.push(Value::of(*serial));
    } else if (read) {
        if (auto serial = serial_of(sector0)) serials.push(Value::of(*serial));
    }
    v.set("volume_serials", serials);
    return v;
}

// A file's whole contents as DOS reads them, by its digest; none when DOS
// cannot read it.
std::optional<std::string> file_digest(const std::string& path) {
    const int handle = dos_open_read(path.c_str());
    if (handle == -1) return std::nullopt;
    std::vector<uint8_t> all;
    uint8_t piece[32768];
    for (;;) {
        const int n = dos_read(handle, piece, sizeof piece);
        if (n < 0) {
            dos_close(handle);
            return std::nullopt;
        }
        if (n == 0) break;
        all.insert(all.end(), piece, piece + n);
    }
    dos_close(handle);
    return pc::sha256_hex(all.data(), all.size());
}

// The file whose contents a sum row covers; empty for the other rows.
std::string file_of_row(const test_row& row, const check_record& rec, char letter) {
    const std::string field = row.field;
    if (field == "bio_sum") return std::string(1, letter) + ":" + root_path(rec.bio_entry);
    if (field == "dos_sum") return std::string(1, letter) + ":" + root_path(rec.dos_entry);
    if (field == "shell_sum") return std::string(inspect::field_text(rec.comspec, sizeof rec.comspec));
    if (field == "self_sum") return program_name;
    return "";
}

// A SHA-256 for what each of the test's rows compares: the field's bytes
// (a text up to its end, as the row compares it), the whole contents of the
// file a sum covers, the whole record for the record sum.
Value digests_of(const check_record& rec, char letter) {
    Value v = Value::object();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&rec);
    for (const test_row& row : test_rows) {
        const std::string file = file_of_row(row, rec, letter);
        const std::string field = row.field;
        std::optional<std::string> digest;
        if (!file.empty()) {
            digest = file_digest(file);
        } else if (field == "record_sum") {
            digest = pc::sha256_hex(bytes, RECORD_SIZE);
        } else if (row.compare == COMPARE_TEXT) {
            const std::string_view text = inspect::field_text(bytes + row.offset, row.size);
            digest = pc::sha256_hex(text.data(), text.size());
        } else {
            digest = pc::sha256_hex(bytes + row.offset, row.size);
        }
        v.set(row.field, digest ? Value::of(*digest) : Value());
    }
    return v;
}

const Value* member(const Value& v, const char* key) {
    const Value* m = v.find(key);
    return m && !m->is(Value::Kind::null) ? m : nullptr;
}

std::string text_of(const Value& v, const char* key) {
    const Value* m = member(v, key);
    return m && m->is(Value::Kind::string) ? m->text : "";
}

// The marks that tell disks apart: the disk signature and the volume
// serial numbers, where there are any.
std::vector<std::string> marks_of(const Value& identity) {
    std::vector<std::string> out;
    if (const Value* s = member(identity, "disk_signature"); s && s->integer() && *s->integer() != 0)
        out.push_back("signature " + std::to_string(*s->integer()));
    if (const Value* serials = member(identity, "volume_serials"))
        for (const Value& serial : serials->items) out.push_back("serial " + serial.text);
    return out;
}

// The parts of the identity that differ, in its order.
Value identity_changes(const Value& recorded, const Value& now) {
    Value out = Value::array();
    for (const char* key : {"bytes", "format", "geometry", "disk_signature", "volume_serials"}) {
        const Value* a = recorded.find(key);
        const Value* b = now.find(key);
        if (!a || !b || inspect::json::write_line(*a) != inspect::json::write_line(*b))
            out.push(Value::of(key));
    }
    return out;
}

// Another disk than the one recorded: none of the marks recorded is there
// now; a disk without marks is another when its size differs.
bool other_disk(const Value& recorded, const Value& now) {
    const std::vector<std::string> before = marks_of(recorded), after = marks_of(now);
    if (before.empty()) {
        const Value* a = recorded.find("bytes");
        const Value* b = now.find("bytes");
        return !a || !b || inspect::json::write_line(*a) != inspect::json::write_line(*b);
    }
    for (const std::string& mark : before)
        if (std::find(after.begin(), after.end(), mark) != after.end()) return false;
    return true;
}

}   // namespace

std::string refusal_status(const std::string& line) {
    return line.find("in use by another process") != std::string::npos ? "in-use" : "unreadable";
}

Value record_line(const std::string& image, const std::string& status, const std::string& error) {
    Value v = Value::object();
    v.set("format", Value::of(1));
    v.set("image", Value::of(image));
    v.set("status", Value::of(status));
    v.set("error", error.empty() ? Value() : Value::of(error));
    for (const char* key : {"entry", "record", "kind", "drive", "read_as"}) v.set(key, Value());
    return v;
}

void record_image(const RecordJob& job, const MachineSettings& s, int result) {
    const auto fail = [&](const std::string& status, const std::string& error) {
        finish(result, record_line(job.image, status, error));
    };
    // The disk itself first: its size and first sector tell a floppy from a hard disk.
    std::string error;
    pc::DiskOptions options;
    options.lock_wait = lock_wait(s);
    options.setting = "KORVELT_HD0";
    options.reference_dirs = s.reference_dirs;
    options.own_files = std::make_shared<pc::OwnFiles>();
    std::string format;
    bool floppy = false;
    {
        std::unique_ptr<pc::Disk> disk = pc::open_disk(job.image, options, error);
        if (!disk) fail(refusal_status(error), error);
        uint8_t sector0[SECTOR_SIZE] = {};
        const bool read = disk->size() >= SECTOR_SIZE && disk->read(0, sector0, SECTOR_SIZE) == BIOS_OK;
        floppy = pc::floppy_format(disk->size()) && !(read && pc::valid_partition_table(sector0));
        format = setting_format(disk->format_name());
    }
    try {
        if (auto refused = boot_for(job.image, floppy, format, "", job.scratch, s))
            fail(refusal_status(*refused), *refused);
    } catch (const inspect::Failure& f) {
        fail("unreadable", f.what());
    }
    char name[FILE_NAME_SIZE] = {0};
    if (full_path("X:\\KORVELT.DAT", name) != 0) fail("unreadable", "the catalogue's drive X: is not there");
    memcpy(check_file_name, name, FILE_NAME_SIZE);
    // korvelt -i, as korvelt runs it; a failure ends this process with korvelt's own message.
    do_install();

    const char letter = drive_letter(int16_t(get16(current_rec.drive)));
    char dos[16];
    snprintf(dos, sizeof dos, "%u.%02u", reg_lo(running_dos), reg_hi(running_dos));
    Value entry = Value::object();
    entry.set("format", Value::of(1));
    entry.set("image", Value::of(job.image));
    entry.set("record", Value::of(job.record));
    entry.set("kind", Value::of(floppy ? FLOPPY : HARD_DISK));
    entry.set("drive", Value::of(std::string(1, letter)));
    entry.set("read_as", Value::of(format));
    entry.set("dos", Value::of(dos));
    entry.set("recorded", Value::of(utc_now()));
    entry.set("run", Value::of(job.run));
    entry.set("korvelt", Value::of(KORVELT_VERSION));
    entry.set("program", Value::of(job.program));
    entry.set("identity", identity_of(floppy ? 0x00 : FIRST_HARD_DISK));
    entry.set("sha256", digests_of(current_rec, letter));

    // The record first, under a name no entry holds; then the entry that
    // names it; then the record it replaces. A kill between leaves a
    // record no entry names, which the next record run removes.
    const auto bytes = read_text(job.scratch + "/KORVELT.DAT");
    if (!bytes || !write_whole(job.record_path, *bytes))
        fail("unreadable", "cannot write " + job.record_path + ": " + std::strerror(errno));
    if (!write_whole(job.entry_path, inspect::json::write(entry)))
        fail("unreadable", "cannot write " + job.entry_path + ": " + std::strerror(errno));
    if (!job.replaced.empty()) ::unlink(job.replaced.c_str());

    Value line = record_line(job.image, "recorded", "");
    line.set("entry", Value::of(job.id));
    line.set("record", Value::of(job.record));
    line.set("kind", *entry.find("kind"));
    line.set("drive", *entry.find("drive"));
    line.set("read_as", *entry.find("read_as"));
    finish(result, line);
}

Value check_line(const std::string& image, const std::string& status, const std::string* id,
                 const Value* entry, const std::string& error) {
    Value v = Value::object();
    v.set("format", Value::of(1));
    v.set("image", Value::of(image));
    v.set("status", Value::of(status));
    v.set("error", error.empty() ? Value() : Value::of(error));
    v.set("entry", id ? Value::of(*id) : Value());
    const auto from_entry = [&](const char* key) {
        const Value* m = entry ? entry->find(key) : nullptr;
        return m && m->is(Value::Kind::string) ? Value::of(m->text) : Value();
    };
    v.set("record", from_entry("record"));
    v.set("recorded", from_entry("recorded"));
    v.set("checked", Value::of(utc_now()));
    v.set("kind", from_entry("kind"));
    v.set("drive", from_entry("drive"));
    for (const char* key : {"identity", "rows", "uncovered", "reading", "unreadable", "changes"})
        v.set(key, Value());
    return v;
}

void check_image(const std::string& image, const std::string& id, const Value& entry,
                 const std::string& record, const MachineSettings& s, int result) {
    Value line = check_line(image, "same", &id, &entry, "");
    const auto fail = [&](const std::string& status, const std::string& error) {
        line.set("status", Value::of(status));
        line.set("error", Value::of(error));
        finish(result, line);
    };
    const bool floppy = text_of(entry, "kind") == FLOPPY;
    try {
        if (auto refused = boot_for(image, floppy, text_of(entry, "read_as"), text_of(entry, "dos"), "", s))
            fail(refusal_status(*refused), *refused);
    } catch (const inspect::Failure& f) {
        fail("unreadable", f.what());
    }

    // The disk first: another disk's record would only show changes.
    const Value* recorded_identity = member(entry, "identity");
    const Value identity = identity_of(floppy ? 0x00 : FIRST_HARD_DISK);
    {
        Value check = Value::object();
        check.set("recorded", recorded_identity ? *recorded_identity : Value());
        check.set("now", identity);
        const Value changed =
            recorded_identity ? identity_changes(*recorded_identity, identity) : Value::array();
        check.set("changed", changed);
        line.set("identity", check);
        if (recorded_identity && other_disk(*recorded_identity, identity)) {
            line.set("status", Value::of("other-disk"));
            finish(result, line);
        }
        if (!changed.items.empty()) line.set("status", Value::of("changed"));
    }

    // korvelt-inspect's check against the catalogue's record.
    inspect::Options options;
    options.args = {{record, true}, {text_of(entry, "drive"), false}};
    inspect::Report report(true, false);
    try {
        if (inspect::run_check(report, options) != 0) line.set("status", Value::of("changed"));
    } catch (const inspect::Failure& f) {
        fail("unreadable", f.what());
    }
    const Value& doc = report.root();

    // Each row with the digests of what it compares, recorded and now. The
    // record's own digest, like its sum, is compared only while no other
    // row changed: it changes with every one of them.
    const Value* recorded_digests = member(entry, "sha256");
    const Value digests = digests_of(current_rec, drive_letter(int16_t(get16(current_rec.drive))));
    Value rows = Value::array();
    unsigned changes = 0;
    for (const Value& row : doc.find("rows")->items) {
        Value r = row;
        const std::string field = text_of(row, "field");
        const Value* before = recorded_digests ? recorded_digests->find(field) : nullptr;
        const Value* after = digests.find(field);
        r.set("recorded_sha256", before ? *before : Value());
        r.set("now_sha256", after ? *after : Value());
        const bool compared = before && after && before->is(Value::Kind::string) &&
                              after->is(Value::Kind::string) && text_of(row, "verdict") != "not checked" &&
                              !(field == "record_sum" && changes != 0);
        const bool digest_changed = compared && before->text != after->text;
        r.set("digest", Value::of(!compared ? "not compared" : digest_changed ? "changed" : "same"));
        if (text_of(row, "verdict") == "changed" || digest_changed) ++changes;
        rows.push(r);
    }
    if (changes != 0) line.set("status", Value::of("changed"));
    line.set("rows", rows);
    line.set("uncovered", *doc.find("uncovered"));
    line.set("reading", *doc.find("reading"));
    line.set("unreadable", *doc.find("unreadable"));
    line.set("changes", Value::of(changes));
    finish(result, line);
}

}   // namespace archive
