// SPDX-License-Identifier: MIT
// The fourteen comparisons of the test, in their order, as one table: the
// field each row covers, how it is compared, whether the quick test makes
// it, and the message that reports it with the fields its arguments come
// from. do_test walks the table; a tool that explains a test reads it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "record/check_record.h"

enum row_compare : uint8_t {
    COMPARE_BYTES,   // every byte of the field
    COMPARE_TEXT,    // as a text, up to its NUL
};

// Which record a message argument is taken from.
enum row_source : uint8_t { FROM_NONE, FROM_STORED, FROM_CURRENT };

// A text argument: the bytes of a record from `offset`, at most `size` of
// them, up to a NUL.
struct row_argument {
    uint8_t source;
    uint16_t offset;
    uint16_t size;
};

enum row_flags : uint8_t {
    ROW_QUICK = 1,    // also compared by the quick test
    ROW_ALONE = 2,    // compared only while no other row has found a change
    ROW_LETTER = 4,   // the drive letter comes before the text arguments
};

struct test_row {
    const char* field;   // the name of the record field compared
    uint16_t offset;     // in check_record
    uint16_t size;
    uint8_t compare;
    uint8_t flags;
    row_argument arguments[2];
    const char* message;
};

enum { TEST_ROW_COUNT = 14 };
extern const test_row test_rows[TEST_ROW_COUNT];

// 1 when the two records differ in the row's field.
int row_differs(const test_row& row, const check_record& now, const check_record& before);

// A text field of a record as a string, cut at the field's end: a record
// read from a file need not hold a NUL where it should.
struct field_text {
    char text[sizeof(check_record::comspec) + 1];   // the longest field
};
field_text text_of(const char* field, size_t size);

// The text of one of a row's arguments; empty for FROM_NONE.
field_text row_argument_text(const row_argument& argument, const check_record& now,
                             const check_record& before);

// The row's alert on the error stream, its arguments filled in.
void report_row(const test_row& row, const check_record& now, const check_record& before, char letter);
