// SPDX-License-Identifier: MIT
#include <cstring>

#include "frame/frame.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/text.h"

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

int run_show(Report& r, const Options& o) {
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
    return intact ? 0 : 1;
}

}   // namespace inspect
