// SPDX-License-Identifier: MIT
// Every field of a checksum record, of a boot record and of a master boot
// record decoded into a report, and the named regions of the two sectors
// that the diffs of check and compare speak of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inspect/report.h"
#include "pc/common/chs.h"
#include "pc/fat/fat_boot_sector.h"
#include "record/check_record.h"

namespace inspect {

// A named run of bytes of a sector.
struct Region {
    uint16_t offset;
    uint16_t size;
    std::string name;
};

// The parts of a master boot record, in order, covering its 512 bytes:
// boot code, disk signature, each field of the four partition entries,
// the 55AAh signature.
std::vector<Region> mbr_regions();

// The parts of a boot record: jump, OEM name, each BPB field by its FAT
// name, the extended fields when the boot signature (BS_BootSig) says they
// are there, boot code, signature.
std::vector<Region> boot_regions(const uint8_t* sector);

// A master boot record. The extended partition's chain is followed on
// `bios_drive` as it is now, when that drive answers. `dos_version` (major
// in the low byte) decides which entries DOS gives a letter.
void report_mbr(Report& r, const uint8_t* sector, uint8_t bios_drive, uint16_t dos_version);
// Its partition entries, signature and extended chain alone.
void report_partition_table(Report& r, const uint8_t* sector, uint8_t bios_drive, uint16_t dos_version);
void report_boot_sector(Report& r, const uint8_t* sector);
// Printable runs of six or more bytes of boot code, the first few: the
// messages it shows, which tell one boot loader from another. `shown`
// gets them quoted, for a line.
json::Value code_texts(const uint8_t* p, size_t n, std::string& shown);
// "FAT12", "FAT16" or "FAT32".
const char* fat_type_name(const pc::fat::Layout& layout);
void report_dir_entry(Report& r, const dir_info& entry, bool system_file);

// The fields of a record in their order, by the names of the record's layout.
struct RecordField {
    const char* name;
    uint16_t offset;
    uint16_t size;
    const char* label;
};
const std::vector<RecordField>& record_fields();
const RecordField* record_field(const std::string& name);

// The value of a record field for a row of the test or a field of compare:
// a short text for a person, and its JSON.
struct FieldValue {
    std::string shown;
    json::Value json;
};
FieldValue field_value(const check_record& rec, const std::string& field, bool terminal);

// A place on a disk: its cylinder, head and sector, and its sector number
// counted from 0: "cylinder 0, head 0, sector 7 (sector 6)".
json::Value place_json(const pc::ChsAddress& at, uint32_t sector_number);
std::string place_text(const pc::ChsAddress& at, uint32_t sector_number);

// Where the BIOS read the boot record, as the record's four location bytes
// hold it, with its sector number under today's geometry: a group "location".
void report_location(Report& r, const check_record& rec);

// A whole record, every field decoded.
void report_record(Report& r, const check_record& rec);

// The text the header ought to hold, and whether the record's 40 header bytes hold it.
bool header_right(const check_record& rec);
// A record sum verified on a copy: the sum the record ought to carry.
uint32_t computed_sum(const check_record& rec);

}   // namespace inspect
