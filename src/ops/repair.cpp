// SPDX-License-Identifier: MIT
#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "ops/write_steps.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

void do_repair() {
    load_check_file();
    char letter = drive_letter((int16_t)get16(current_rec.drive));
    const char* name = chosen_check_file();
    clear_written();

    if (is_hard_disk(stored_rec.bios_drive)) {
        con_printf(CON_ERR,
                   "\nWrite master boot record from file %s\nback to drive %c (hard disk %u)?  y/n > ", name,
                   letter, hard_disk_number(stored_rec.bios_drive));
        write_mbr_step();
    }

    con_printf(CON_ERR, "\nWrite boot record from file %s\nback to drive %c?  y/n > ", name, letter);
    write_boot_step();

    if (!reboot_banner()) con_printf(CON_ERR, "\n-> No changes on disk %c.\n", letter);
}
