// SPDX-License-Identifier: MIT
#include "ops/test_rows.h"

#include <string.h>

#include "platform/console.h"

// clang-format off
#define FIELD(name) (uint16_t)offsetof(check_record, name), (uint16_t)sizeof(check_record::name)
// The path from the root of a system-file entry, and the bare name of an entry.
#define ROOT_PATH(entry) (uint16_t)(offsetof(check_record, entry) + offsetof(dir_info, size) + 3), ROOT_PATH_SIZE
#define NAME(entry) (uint16_t)(offsetof(check_record, entry) + offsetof(dir_info, name)), \
                    (uint16_t)sizeof(dir_info::name)
#define NONE {FROM_NONE, 0, 0}

const test_row test_rows[TEST_ROW_COUNT] = {
    {"mbr", FIELD(mbr), COMPARE_BYTES, ROW_QUICK | ROW_LETTER, {NONE, NONE},
     "!! Hard disk %c master boot record has been changed!\n\a"},
    {"boot_sector", FIELD(boot_sector), COMPARE_BYTES, ROW_QUICK | ROW_LETTER, {NONE, NONE},
     "!! Boot record of disk %c has been changed!\n\a"},
    {"volume_label", FIELD(volume_label), COMPARE_TEXT, ROW_QUICK | ROW_LETTER,
     {{FROM_STORED, FIELD(volume_label)}, {FROM_CURRENT, FIELD(volume_label)}},
     "!! The volume label of disk %c was changed - by you?\n   Before:  %s\n   Now:     %s\n\a"},
    {"bio_entry", FIELD(bio_entry), COMPARE_BYTES, ROW_QUICK | ROW_LETTER,
     {{FROM_STORED, ROOT_PATH(bio_entry)}, NONE},
     "!! Directory entry of %c:%s has been changed!\n\a"},
    {"bio_sum", FIELD(bio_sum), COMPARE_BYTES, ROW_LETTER,
     {{FROM_STORED, ROOT_PATH(bio_entry)}, NONE},
     "!! Contents of %c:%s have been modified!\n\a"},
    {"dos_entry", FIELD(dos_entry), COMPARE_BYTES, ROW_QUICK | ROW_LETTER,
     {{FROM_STORED, ROOT_PATH(dos_entry)}, NONE},
     "!! Directory entry of %c:%s has been changed!\n\a"},
    {"dos_sum", FIELD(dos_sum), COMPARE_BYTES, ROW_LETTER,
     {{FROM_STORED, ROOT_PATH(dos_entry)}, NONE},
     "!! Contents of %c:%s have been modified!\n\a"},
    {"comspec", FIELD(comspec), COMPARE_BYTES, ROW_QUICK,
     {{FROM_STORED, FIELD(comspec)}, {FROM_CURRENT, FIELD(comspec)}},
     "!! COMSPEC environment variable is different!\n   Before:  %s\n   Now:     %s\n\a"},
    {"shell_entry", FIELD(shell_entry), COMPARE_BYTES, ROW_QUICK,
     {{FROM_STORED, NAME(shell_entry)}, NONE},
     "!! Directory entry of %s has been changed!\n\a"},
    {"shell_sum", FIELD(shell_sum), COMPARE_BYTES, 0,
     {{FROM_CURRENT, FIELD(comspec)}, NONE},
     "!! Contents of %s have been modified!\n\a"},
    {"self_entry", FIELD(self_entry), COMPARE_BYTES, ROW_QUICK,
     {{FROM_STORED, NAME(self_entry)}, NONE},
     "!! Directory entry of %s has been changed!\n\a"},
    {"self_sum", FIELD(self_sum), COMPARE_BYTES, 0,
     {{FROM_CURRENT, NAME(self_entry)}, NONE},
     "!! Contents of %s have been modified!\n\a"},
    {"dos_version", FIELD(dos_version), COMPARE_BYTES, ROW_QUICK, {NONE, NONE},
     "!! DOS version has been changed. Did you perform an upgrade?\n\a"},
    {"record_sum", FIELD(record_sum), COMPARE_BYTES, ROW_QUICK | ROW_ALONE, {NONE, NONE},
     "!! There are non specified changes!\n\a"},
};
// clang-format on

static const char* field_at(const check_record& rec, uint16_t offset) { return (const char*)&rec + offset; }

int row_differs(const test_row& row, const check_record& now, const check_record& before) {
    const char* a = field_at(now, row.offset);
    const char* b = field_at(before, row.offset);
    if (row.compare == COMPARE_TEXT) return strncmp(a, b, row.size) != 0;
    return memcmp(a, b, row.size) != 0;
}

field_text text_of(const char* field, size_t size) {
    field_text t;
    size_t n = size < sizeof t.text - 1 ? size : sizeof t.text - 1;
    memcpy(t.text, field, n);
    t.text[n] = '\0';
    return t;
}

field_text row_argument_text(const row_argument& argument, const check_record& now,
                             const check_record& before) {
    if (argument.source == FROM_NONE) return text_of("", 0);
    const check_record& rec = argument.source == FROM_STORED ? before : now;
    return text_of(field_at(rec, argument.offset), argument.size);
}

void report_row(const test_row& row, const check_record& now, const check_record& before, char letter) {
    field_text first = row_argument_text(row.arguments[0], now, before);
    field_text second = row_argument_text(row.arguments[1], now, before);
    // Arguments the message does not take are passed and ignored.
    if (row.flags & ROW_LETTER)
        con_printf(CON_ERR, row.message, letter, first.text, second.text);
    else
        con_printf(CON_ERR, row.message, first.text, second.text);
}
