// SPDX-License-Identifier: MIT
// The emulated PC as korvelt-inspect reaches it: the same DOS and BIOS
// services korvelt calls, the checksum file found by the same DOS path
// rules, and nothing ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pc/common/chs.h"
#include "pc/settings/config.h"
#include "record/check_record.h"

namespace inspect {

// What stops a subcommand before it could report: the one line that says so.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The logic's state as korvelt's start leaves it: the DOS version (refused
// below 3.0, as korvelt refuses it), the work buffer, the DTA, and the
// program's own file as korvelt would be known to DOS: KORVELT_SELF, else
// Z:\KORVELT, korvelt beside this program.
void start_logic(const pc::Config& config);

// The logic's state back as start_logic left it, the work buffer kept: for
// a process that runs more than one subcommand.
void reset_command_state();

// A checksum file's first 1536 bytes, completed with zeros as the load
// completes them.
struct CheckFile {
    std::string name;   // the DOS path, made full; or the host path
    bool host = false;
    uint64_t length = 0;   // of the whole file
    check_record rec{};
};

// [file] [drive] as korvelt takes them: the drive to protect, and the
// checksum file's name by the DOS path rules (TRUENAME), the default one
// on that drive without a file.
struct Target {
    int16_t drive = 0;   // 0 = A
    std::string file;
};
Target resolve_target(const std::optional<std::string>& file, const std::optional<std::string>& drive);

CheckFile read_dos_file(const std::string& dos_path);
CheckFile read_host_file(const std::string& path);

// A drive's logical sector 0 through INT 25h, with the BIOS request DOS
// made for it observed as korvelt observes it: its place, as the four
// location bytes of a record hold it (bios_sect 0: none seen).
struct LiveSector0 {
    bool read = false;
    uint8_t bytes[SECTOR_SIZE] = {};
    uint8_t bios_drive = 0, cyl = 0, head = 0, sect = 0;
};
LiveSector0 read_live_sector_0(uint8_t drive);

// The geometry INT 13h 08h reports for a BIOS drive; none when it does not answer.
std::optional<pc::Chs> bios_geometry(uint8_t drive);

// One sector by its number under the geometry the BIOS reports; the INT 13h status.
uint8_t read_sector(uint8_t drive, const pc::Chs& geometry, uint32_t lba, uint8_t* out);

// The first sector of the whole disk that holds `code` at its start (a
// master boot record's code moved away, as boot viruses keep it: in a
// sector of the first track, or the disk's last), `sector_number` itself
// and the sectors of a checksum record on the disk left out. Hard disk 0 is
// read track by track as the emergency scan reads it; another drive a
// sector at a time, under the geometry INT 13h 08h reports.
struct Found {
    uint32_t sector_number;
    pc::ChsAddress at;
};
std::optional<Found> find_elsewhere(uint8_t drive, const uint8_t* code, size_t size, uint32_t sector_number);

}   // namespace inspect
