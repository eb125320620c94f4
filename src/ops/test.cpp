// SPDX-License-Identifier: MIT
#include <string.h>

#include "bootread/bootread.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "ops/test_rows.h"
#include "platform/console.h"
#include "record/check_record.h"
#include "snapshot/snapshot.h"

snapshot_stop take_test_snapshot(char mode) {
    check_record& now = current_rec;
    const check_record& before = stored_rec;
    now.sys_ms = before.sys_ms;
    now.sys_ibm = before.sys_ibm;
    memcpy(now.stamp, before.stamp, sizeof now.stamp);

    snapshot_stop stop = gather_snapshot(mode);
    if (stop.format) return stop;
    // Without a place there is no master boot record to compare: none was read.
    if (now.bios_sect == 0) {
        stop.format = LOCATION_UNKNOWN;
        return stop;
    }
    if (mode == 'q') {
        memcpy(now.bio_sum, before.bio_sum, sizeof now.bio_sum);
        memcpy(now.dos_sum, before.dos_sum, sizeof now.dos_sum);
        memcpy(now.shell_sum, before.shell_sum, sizeof now.shell_sum);
        memcpy(now.self_sum, before.self_sum, sizeof now.self_sum);
    }
    seal_record(&now);
    return stop;
}

void do_test(char mode) {
    const check_record& now = current_rec;
    const check_record& before = stored_rec;

    load_check_file();
    char letter = drive_letter((int16_t)get16(now.drive));
    snapshot_stop stop = take_test_snapshot(mode);
    if (stop.format == LOCATION_UNKNOWN) tell_unplaced_read();
    end_on_stop(stop);

    for (const test_row& row : test_rows) {
        if ((row.flags & ROW_ALONE) && alert_count != 0) continue;
        if (row_differs(row, now, before)) {
            alert();
            report_row(row, now, before, letter);
        }
    }

    if (alert_count != 0) {
        int one = alert_count == 1;
        con_printf(CON_ERR,
                   "\nKORVELT detected %u change%s in your system. Th%s could be the result of\n"
                   "virus contamination, but may also be caused by normal actions like changing\n"
                   "the disk's volume label or upgrading DOS.\n"
                   "Use a recent version of a virus scan program to investigate the possibility\n"
                   "of virus infection!\n",
                   (unsigned)alert_count, one ? "" : "s", one ? "is" : "ese");
        quit(1);
    }
    con_printf(CON_OUT, "KORVELT %s: everything looks fine!\n", mode == 't' ? "test" : "quick test");
}
