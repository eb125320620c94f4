// SPDX-License-Identifier: MIT
// The subcommands of korvelt-inspect. Each fills the report and returns the
// exit status: 0 nothing changed or nothing to report, 1 changes found;
// what stops it before it could report is a Failure (exit status 2).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inspect/live.h"
#include "inspect/report.h"

namespace inspect {

struct Argument {
    std::string text;
    bool host = false;   // given after --host: a host path, not a DOS one
};

struct Options {
    bool json = false;
    bool quick = false;
    bool live = false;   // show: the drive as it is now, without a checksum file
    bool hex = false;    // whole sectors in hex
    bool full = false;   // diffs not cut
    std::vector<Argument> args;
    char** envp = nullptr;   // the machine settings, for what reads them itself
};

int run_show(Report& r, const Options& o);
int run_check(Report& r, const Options& o);
int run_compare(Report& r, const Options& o);
int run_scan(Report& r, const Options& o);
int run_machine(Report& r, const Options& o);
int run_show_kept(Report& r, const Options& o);

// Shared by the subcommands that read a checksum file.

// [file] [drive], or --host PATH [drive]: the file, read, and the drive to protect.
struct Loaded {
    CheckFile file;
    Target target;
};
Loaded load_file_and_drive(const Options& o, const char* command);

// One argument as a checksum file: a DOS path, made full, or a host path.
CheckFile load_file(const Argument& a);

// The file's name, whence it came and its length, under `key`.
void report_file(Report& r, const CheckFile& f, const char* key = "file",
                 const char* label = "checksum file");

// The load's verdict on a record, in korvelt's words (without its "!! " and
// bell), or none when korvelt loads it for `drive`.
std::optional<std::string> load_refusal(const CheckFile& f, int16_t drive);

// With --hex: a record's two sectors in the text, and in JSON a "hex"
// object of their bytes (null without --hex); the master boot record's
// only `with_mbr`.
json::Value sectors_hex(const check_record& rec, bool with_mbr);
void report_hex(Report& r, const Options& o, const check_record& rec, bool with_mbr);

// The first 38 bytes are the header text: the file is a checksum file, of
// this version or not.
bool has_header_text(const check_record& rec);

// The fields of a record a check did not compare, and why, by field name.
using NotRead = std::map<std::string, std::string>;

// Where DOS cannot read the protected drive's files: why, in the machine's
// words; current_rec made of stored_rec with the master boot record and the
// boot record read through the BIOS at the place stored_rec holds, as
// korvelt -r and -e would find them; and the rest, not read. None where DOS
// reads the drive.
struct WithoutDos {
    std::string why;
    NotRead not_read;
};
std::optional<WithoutDos> check_without_dos(char letter);

}   // namespace inspect
