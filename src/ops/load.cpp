// SPDX-License-Identifier: MIT
#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "record/check_record.h"

[[noreturn]] static void fail_reading(const char* name) {
    alert();
    con_printf(CON_ERR, "!! Error reading %s. Use \"-i\" to install.\n\a", name);
    quit(1);
}

void load_check_file() {
    init_header(&current_rec);
    put16(current_rec.drive, (uint16_t)resolve_drive());
    const char* name = choose_check_file((int16_t)get16(current_rec.drive));

    // A short file is no error here: the missing bytes stay zero and the
    // tests below judge the record they complete.
    int handle = dos_open_read(name);
    if (handle == -1) fail_reading(name);
    if (dos_read(handle, &stored_rec, RECORD_SIZE) == -1) fail_reading(name);
    if (dos_close(handle) == -1) fail_reading(name);

    int intact = verify_record(&stored_rec);
    if (memcmp(stored_rec.header, current_rec.header, sizeof stored_rec.header) != 0 || !intact) {
        alert();
        con_printf(CON_ERR, "!! Wrong version or corrupted checksum file %s!\n\a", name);
        quit(1);
    }

    if (get16(stored_rec.drive) != get16(current_rec.drive)) {
        alert();
        con_printf(CON_ERR, "!! File %s contains a record of drive %c!\n\a", name,
                   drive_letter((int16_t)get16(stored_rec.drive)));
        quit(1);
    }
}
