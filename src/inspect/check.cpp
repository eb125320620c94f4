// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "frame/frame.h"
#include "frame/state.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/diff.h"
#include "inspect/reading.h"
#include "inspect/text.h"
#include "ops/ops.h"
#include "ops/test_rows.h"
#include "pc/board/machine.h"
#include "pc/common/reasons.h"
#include "platform/bios.h"
#include "snapshot/snapshot.h"

namespace inspect {

using json::Value;

namespace {

// korvelt's alert without its "!! " and its bell, each line made safe to show.
std::string plain_message(const char* text, bool terminal) {
    std::string s = text;
    if (s.compare(0, 3, "!! ") == 0) s.erase(0, 3);
    while (!s.empty() && (s.back() == '\a' || s.back() == '\n')) s.pop_back();
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find('\n', start);
        out += shown(s.substr(start, end == std::string::npos ? std::string::npos : end - start), terminal);
        if (end == std::string::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

std::string row_message(const test_row& row, const check_record& now, const check_record& before, char letter,
                        bool terminal) {
    const ::field_text first = row_argument_text(row.arguments[0], now, before);
    const ::field_text second = row_argument_text(row.arguments[1], now, before);
    char text[512];
    if (row.flags & ROW_LETTER)
        snprintf(text, sizeof text, row.message, letter, first.text, second.text);
    else
        snprintf(text, sizeof text, row.message, first.text, second.text);
    return plain_message(text, terminal);
}

std::string stop_message(const snapshot_stop& stop) {
    char text[256];
    if (stop.text)
        snprintf(text, sizeof text, stop.format, stop.text);
    else
        snprintf(text, sizeof text, stop.format, stop.number);
    std::string s = plain_message(text, false);
    if (s.compare(0, 7, "Error: ") == 0) s.erase(0, 7);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The parts of a directory entry, for the diff of an entry row.
std::vector<Region> entry_regions() {
    return {{0, 1, "attrib"}, {1, 2, "time"}, {3, 2, "date"}, {5, 4, "size"}, {9, 13, "name"}};
}

const uint8_t* bytes_of(const check_record& rec, uint16_t offset) {
    return reinterpret_cast<const uint8_t*>(&rec) + offset;
}

enum class Verdict { same, changed, not_checked };

const char* verdict_name(Verdict v) {
    return v == Verdict::same ? "same" : v == Verdict::changed ? "changed" : "not checked";
}

struct RowResult {
    const test_row* row;
    Verdict verdict;
    std::string reason;
};

// The rows as do_test makes them: in order, the record sum only while no
// other row has found a change, the sums not in the quick test; the rows
// `not_read` names are not checked, for its reasons.
std::vector<RowResult> compare_rows(char mode, const NotRead& not_read = {}) {
    std::vector<RowResult> out;
    unsigned changes = 0;
    for (const test_row& row : test_rows) {
        if (auto it = not_read.find(row.field); it != not_read.end()) {
            out.push_back({&row, Verdict::not_checked, it->second});
        } else if (mode == 'q' && !(row.flags & ROW_QUICK)) {
            out.push_back({&row, Verdict::not_checked, "the quick test reads no file contents"});
        } else if ((row.flags & ROW_ALONE) && changes != 0) {
            out.push_back({&row, Verdict::not_checked, "compared only when no other row found a change"});
        } else if (row_differs(row, current_rec, stored_rec)) {
            ++changes;
            out.push_back({&row, Verdict::changed, ""});
        } else {
            out.push_back({&row, Verdict::same, ""});
        }
    }
    return out;
}

void add_row_entry(Report& r, const RowResult& result, int number, char letter, bool hex) {
    const test_row& row = *result.row;
    auto e = r.entry("");
    const FieldValue before = field_value(stored_rec, row.field, r.terminal());
    const FieldValue now = field_value(current_rec, row.field, r.terminal());
    const bool changed = result.verdict == Verdict::changed;
    const std::string message =
        changed ? row_message(row, current_rec, stored_rec, letter, r.terminal()) : "";
    r.field("row", "", Value::of(number));
    r.field("field", "", Value::of(row.field));
    r.field("verdict", "", Value::of(verdict_name(result.verdict)));
    r.field("message", "", changed ? Value::of(message) : Value());
    r.field("reason", "", result.reason.empty() ? Value() : Value::of(result.reason));
    r.field("recorded", "", before.json);
    r.field("now", "",
            result.verdict == Verdict::not_checked && !(row.flags & ROW_ALONE) ? Value() : now.json);
    char head[64];
    snprintf(head, sizeof head, "%2d  %-13s %-12s ", number, row.field, verdict_name(result.verdict));
    if (changed) {
        std::string m = message;
        for (size_t at = 0; (at = m.find('\n', at)) != std::string::npos; at += 1 + 31)
            m.insert(at + 1, 31, ' ');
        r.line(head + m);
        r.line("      recorded   " + before.shown);
        r.line("      now        " + now.shown);
    } else {
        r.line(head + (result.verdict == Verdict::same ? before.shown : result.reason));
    }
    const std::string field = row.field;
    const bool sector = field == "mbr" || field == "boot_sector";
    const bool entry = field.size() > 6 && field.compare(field.size() - 6, 6, "_entry") == 0;
    auto deeper = r.indented(3);
    if (!changed || (!sector && !entry)) {
        r.field("diff", "", Value());
    } else {
        const std::vector<Region> regions = field == "mbr"           ? mbr_regions()
                                            : field == "boot_sector" ? boot_regions(stored_rec.boot_sector)
                                                                     : entry_regions();
        report_diff(r, bytes_of(stored_rec, row.offset), bytes_of(current_rec, row.offset), regions);
    }
    if (!hex || !sector) return;
    if (changed) {
        dump_sectors(r, bytes_of(stored_rec, row.offset), bytes_of(current_rec, row.offset));
    } else {
        r.line("whole sector, recorded and now:");
        auto whole = r.indented();
        dump_sector(r, bytes_of(stored_rec, row.offset));
    }
}

// What korvelt would have to do where DOS cannot read the drive: the
// repairs that write the recorded sectors back without reading its files.
std::vector<std::string> repairs(const CheckFile& f, char letter) {
    std::vector<std::string> out;
    if (stored_rec.bios_drive == FIRST_HARD_DISK)
        out.push_back("korvelt -e, which scans hard disk 0 for the record's data");
    const pc::Config& c = pc::machine().config;
    const bool on_host_drive =
        !f.host && f.name.size() > 1 && f.name[1] == ':' && c.host_drives.count(f.name[0]);
    out.push_back(on_host_drive ? "korvelt -r '" + f.name + "' " + letter
                                : std::string("korvelt -r with a copy of the checksum file on a host drive "
                                              "(KORVELT_DRIVE_x), naming it and drive ") +
                                      letter);
    return out;
}

// The two sectors of the record DOS need not read for: the master boot
// record, and the boot record at the place the record holds, read through
// the BIOS into current_rec; the rest of it is the record's. The fields of
// those of the two that cannot be read, and why.
std::set<std::string> read_through_bios(std::string& why) {
    std::set<std::string> unread;
    memcpy(&current_rec, &stored_rec, sizeof current_rec);
    const uint8_t drive = stored_rec.bios_drive;
    auto read = [&](const char* field, uint16_t head, uint16_t cylinder, uint8_t sector, uint8_t* into) {
        const uint8_t status = sector ? bios_disk(BIOS_READ, drive, head, cylinder, sector, 1, into)
                                      : uint8_t(BIOS_SECTOR_NOT_FOUND);
        if (status == BIOS_OK) return;
        unread.insert(field);
        why = "the BIOS reads it with status " + hex8h(status);
    };
    if (is_hard_disk(drive)) read("mbr", 0, 0, 1, current_rec.mbr);
    read("boot_sector", stored_rec.bios_head, packed_cylinder(stored_rec.bios_cyl, stored_rec.bios_sect),
         packed_sector(stored_rec.bios_sect), current_rec.boot_sector);
    return unread;
}

// Why DOS cannot read the drive, which follows from the changes found, and
// the repairs that apply; null where DOS reads it.
void report_unreadable(Report& r, const std::optional<WithoutDos>& w, const CheckFile& f, char letter) {
    if (!w) {
        r.field("unreadable", "", Value());
        return;
    }
    auto g = r.group("unreadable", "");
    r.field("why", "for DOS", Value::of(w->why), shown(w->why, r.terminal()));
    r.line("                        which follows from the changes above; korvelt -t and -q stop there");
    auto list = r.list("repairs", "repairs");
    for (const std::string& repair : repairs(f, letter)) {
        r.field("", "", Value::of(repair));
        r.line(repair);
    }
}

// What only the record sum covers: a difference there shows in korvelt as
// "non specified changes", and only when nothing else changed.
void report_uncovered(Report& r) {
    auto list = r.list("uncovered", "compared by the record sum alone:");
    const check_record& a = stored_rec;
    const check_record& b = current_rec;
    struct Part {
        const char* name;
        bool changed;
        FieldValue before, now;
    };
    auto location = [&](const check_record& rec) {
        FieldValue v;
        v.json = Value::object();
        v.json.set("bios_drive", Value::of(rec.bios_drive));
        v.json.set("bios_cyl", Value::of(rec.bios_cyl));
        v.json.set("bios_head", Value::of(rec.bios_head));
        v.json.set("bios_sect", Value::of(rec.bios_sect));
        v.shown = "BIOS drive " + hex8h(rec.bios_drive) + ", cylinder " +
                  std::to_string(packed_cylinder(rec.bios_cyl, rec.bios_sect)) + ", head " +
                  std::to_string(rec.bios_head) + ", sector " + std::to_string(packed_sector(rec.bios_sect));
        return v;
    };
    auto tail = [&](const check_record& rec) {
        const size_t n = field_text(rec.volume_label, sizeof rec.volume_label).size();
        FieldValue v;
        v.json = Value::of(hex_bytes(reinterpret_cast<const uint8_t*>(rec.volume_label) + n,
                                     sizeof rec.volume_label - n, 0));
        v.shown = v.json.text.find_first_not_of('0') == std::string::npos ? "zero" : v.json.text;
        return v;
    };
    const bool label_same = field_text(a.volume_label, sizeof a.volume_label) ==
                            field_text(b.volume_label, sizeof b.volume_label);
    const Part parts[] = {
        {"location", memcmp(&a.bios_drive, &b.bios_drive, 4) != 0, location(a), location(b)},
        {"sys_ms", a.sys_ms != b.sys_ms, field_value(a, "sys_ms", false), field_value(b, "sys_ms", false)},
        {"sys_ibm", a.sys_ibm != b.sys_ibm, field_value(a, "sys_ibm", false),
         field_value(b, "sys_ibm", false)},
        {"reserved", memcmp(a.reserved, b.reserved, sizeof a.reserved) != 0,
         field_value(a, "reserved", false), field_value(b, "reserved", false)},
        {"volume_label_tail",
         label_same && memcmp(a.volume_label, b.volume_label, sizeof a.volume_label) != 0, tail(a), tail(b)},
    };
    for (const Part& p : parts) {
        auto e = r.entry("");
        r.field("field", "", Value::of(p.name));
        r.field("changed", "", Value::of(p.changed));
        r.field("recorded", "", p.before.json);
        r.field("now", "", p.now.json);
        char head[64];
        snprintf(head, sizeof head, "%-17s %-8s ", p.name, p.changed ? "changed" : "same");
        r.line(head + (p.changed ? p.before.shown + " -> " + p.now.shown : p.before.shown));
    }
}

}   // namespace

std::optional<WithoutDos> check_without_dos(char letter) {
    pc::reasons().forget();
    char root[] = "x:\\*.*";
    root[0] = letter;
    const int error = find_first(root, ATTR_ANY_FILE);
    dos_set_dta(saved_dta);
    if (error == 0 || error == DOS_NO_MORE_FILES || error == DOS_FILE_NOT_FOUND) return std::nullopt;
    WithoutDos w;
    std::optional<std::string> why = pc::reasons().take();
    w.why = why ? *why : std::string(1, letter) + ": cannot be read: DOS error " + hex8h(uint8_t(error));
    std::string bios_why;
    const std::set<std::string> unread = read_through_bios(bios_why);
    for (const test_row& row : test_rows) {
        const std::string field = row.field;
        if (unread.count(field))
            w.not_read[field] = bios_why;
        else if (field != "mbr" && field != "boot_sector")
            w.not_read[field] = "DOS cannot read drive " + std::string(1, letter) + ":";
    }
    return w;
}

int run_check(Report& r, const Options& o) {
    const char mode = o.quick ? 'q' : 't';
    Loaded l = load_file_and_drive(o, "check");
    if (auto refusal = load_refusal(l.file, l.target.drive))
        throw Failure(*refusal + " (korvelt -t stops there; korvelt-inspect show tells what the file holds)");
    stored_rec = l.file.rec;
    init_header(&current_rec);
    put16(current_rec.drive, uint16_t(l.target.drive));
    const char letter = drive_letter(l.target.drive);
    const snapshot_stop stop = take_test_snapshot(mode);
    // Where DOS cannot read the drive, what can be read without it still is.
    std::optional<WithoutDos> without_dos;
    if (stop.format) {
        without_dos = check_without_dos(letter);
        if (!without_dos)
            throw Failure("cannot check drive " + std::string(1, letter) + ": " + stop_message(stop));
        const std::vector<RowResult> sectors = compare_rows(mode, without_dos->not_read);
        if (std::none_of(sectors.begin(), sectors.end(),
                         [](const RowResult& x) { return x.verdict == Verdict::changed; }))
            throw Failure("cannot check drive " + std::string(1, letter) + ": " + without_dos->why +
                          "; its master boot record and boot record read through the BIOS are as recorded");
    }
    const bool unreadable = without_dos.has_value();

    report_file(r, l.file);
    r.field("drive", "drive", Value::of(std::string(1, letter)), std::string(1, letter) + ":");
    r.field("mode", "comparisons", Value::of(mode == 't' ? "test" : "quick test"),
            unreadable ? std::string("of korvelt -") + mode +
                             ": the master boot record and the boot record "
                             "read through the BIOS at the recorded place"
            : mode == 't' ? "of korvelt -t"
                          : "of korvelt -q, which reads no file contents");
    const std::vector<RowResult> rows = compare_rows(mode, unreadable ? without_dos->not_read : NotRead{});
    unsigned changes = 0;
    std::vector<std::string> changed_fields;
    {
        auto list = r.list("rows", "");
        int number = 0;
        for (const RowResult& row : rows) {
            add_row_entry(r, row, ++number, letter, o.hex);
            if (row.verdict == Verdict::changed) {
                ++changes;
                changed_fields.push_back(row.row->field);
            }
        }
    }
    if (unreadable)
        r.list("uncovered", "");
    else
        report_uncovered(r);
    report_reading(r, changed_fields);
    r.field("changes", "", Value::of(changes));
    report_unreadable(r, without_dos, l.file, letter);
    Value hex;
    if (o.hex) {
        hex = Value::object();
        hex.set("recorded", sectors_hex(stored_rec, true));
        hex.set("now", sectors_hex(current_rec, true));
    }
    r.field("hex", "", hex);
    const std::string count = std::to_string(changes) + " change" + (changes == 1 ? "" : "s");
    r.line(unreadable ? "korvelt -" + std::string(1, mode) + " stops before its comparisons; " + count +
                            " found through the BIOS."
           : changes == 0
               ? std::string("Nothing changed: korvelt -") + mode + " would say everything looks fine."
               : "korvelt -" + std::string(1, mode) + " would report " + count + ".");
    return changes ? 1 : 0;
}

}   // namespace inspect
