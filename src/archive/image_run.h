// SPDX-License-Identifier: MIT
// One image's record or check, in a process of its own: the emulated PC
// built for that image alone, as korvelt builds it from its settings, with
// the image as floppy 0 or hard disk 0, opened for reading only and behind
// a BIOS that refuses every write; the catalogue's program file as drive
// Y:, and for a record a directory of the catalogue's as drive X:, where
// korvelt's own install writes the checksum file. Nothing an image holds
// names a host file: the disk room confines what it names, the catalogue
// names the rest.
//
// Each writes one JSON document, on one line, to `result` and ends the
// process; a record whose install fails ends as korvelt does, with its
// message in the process's output and no document.
#pragma once

#include <string>
#include <vector>

#include "inspect/json.h"

namespace archive {

using inspect::json::Value;

// What every image's machine is built with besides its disk.
struct MachineSettings {
    std::string program_dir, program_name;   // drive Y: and the program file in it
    // The user's settings that apply to every image: KORVELT_LOCK_WAIT,
    // KORVELT_REFERENCE_DIRS, KORVELT_CLOCK, KORVELT_DOS; "NAME=value".
    std::vector<std::string> passed;
    std::vector<std::string> reference_dirs;   // resolved, for the walk and the probe
};

// The status a line of the machine's refusal to open a disk stands for:
// "in-use" when another process holds the image, else "unreadable".
std::string refusal_status(const std::string& line);

// One image's record: where its work is done and where its entry goes.
struct RecordJob {
    std::string image;
    std::string scratch;      // drive X:, where korvelt -i writes KORVELT.DAT
    std::string id, record;   // the entry's ID and its new record's name
    std::string record_path, entry_path;
    std::string replaced;   // the record the entry named before, to remove; or empty
    std::string run, program;
};

// Tells a floppy from a hard disk, installs a record of its boot drive as
// korvelt -i does, and puts it into the catalogue: the record under its new
// name, then the entry that names it (its kind, drive, format, DOS,
// identity and digests), then the record it replaces removed. Writes the
// record line.
[[noreturn]] void record_image(const RecordJob& job, const MachineSettings& s, int result);

// Checks the image against its entry and record: one check line (see
// check_line in commands.h), whole.
[[noreturn]] void check_image(const std::string& image, const std::string& id, const Value& entry,
                              const std::string& record, const MachineSettings& s, int result);

// The keys every record line has, in their order, null where there is
// nothing to say.
Value record_line(const std::string& image, const std::string& status, const std::string& error);

// The keys every check line has, in their order, for an image checked or
// not: null where there is nothing to say.
Value check_line(const std::string& image, const std::string& status, const std::string* id,
                 const Value* entry, const std::string& error);

}   // namespace archive
