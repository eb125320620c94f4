// SPDX-License-Identifier: MIT
#include <string.h>

#include "bootread/bootread.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "record/check_record.h"
#include "snapshot/snapshot.h"

[[noreturn]] static void fail(const char* format, const char* name) {
    alert();
    con_printf(CON_ERR, format, name);
    quit(1);
}

static void ask_overwrite(const char* name) {
    if (find_first(name, ATTR_ANY_FILE) != 0) return;
    con_printf(CON_ERR, "Overwrite existing file %s?  y/n > ", name);
    char answer = to_lower((char)(bios_key_wait() & 0xFF));
    con_write(CON_ERR, "\n");
    if (answer != 'y') {
        con_write(CON_ERR, "Installation cancelled.\n");
        quit(1);
    }
}

void do_install() {
    init_header(&current_rec);
    put16(current_rec.drive, (uint16_t)resolve_drive());
    collect_snapshot('t');
    const char* name = choose_check_file((int16_t)get16(current_rec.drive));

    if (current_rec.bios_sect == 0) {
        tell_unplaced_read();
        alert();
        con_write(CON_ERR, LOCATION_UNKNOWN);
        quit(1);
    }

    ask_overwrite(name);
    dos_set_dta(saved_dta);

    int handle = dos_create(name);
    if (handle == -1) fail("!! Error creating new file %s.\n\a", name);

    uint16_t time = 0, date = 0;
    if (dos_file_time(handle, &time, &date) == 0) put32(current_rec.stamp, (uint32_t)date << 16 | time);

    seal_record(&current_rec);

    // A write that stores fewer bytes than the record is a failed one. The
    // handle is closed either way, so that DOS drops what it got.
    int stored = dos_write(handle, &current_rec, RECORD_SIZE);
    int closed = dos_close(handle);
    if (stored != RECORD_SIZE || closed == -1) fail("!! Error writing new file %s.\n\a", name);

    con_printf(CON_OUT, "New file %s installed.\n", name);
}
