// SPDX-License-Identifier: MIT
#include "ops/write_steps.h"

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/boot_place.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

void clear_written() {
    disk_written = 0;
    mbr_restored = 0;
}

int confirm() {
    char answer = to_lower((char)(bios_key_wait() & 0xFF));
    con_write(CON_ERR, "\n\n");
    return answer == 'y';
}

static int confirmed() {
    if (confirm()) return 1;
    con_write(CON_ERR, "-> No write!\n");
    return 0;
}

// A failed write is not counted as an alert: no bell before it, no pause.
static void write_sector(uint16_t head, uint16_t cylinder, uint8_t sector, uint8_t* data, const char* error,
                         const char* done) {
    if (bios_disk(BIOS_WRITE, stored_rec.bios_drive, head, cylinder, sector, 1, data) != BIOS_OK) {
        con_write(CON_ERR, error);
        quit(1);
    }
    disk_written = 1;
    con_write(CON_ERR, done);
}

void write_mbr_step() {
    if (!confirmed()) return;
    write_sector(0, 0, 1, stored_rec.mbr, "!! Error writing master boot record!\n\a",
                 "-> Master boot record written to disk.\n");
    mbr_restored = 1;
}

// Under another geometry or partition table the recorded cylinder, head and
// sector are another sector, perhaps inside a FAT or a file: nothing is
// written there.
void write_boot_step() {
    if (!confirmed()) return;
    if (!boot_record_in_place(mbr_restored)) {
        alert();
        con_printf(CON_ERR,
                   "!! Boot record of disk %c not written: its recorded place no longer matches\n"
                   "   the disk (geometry or partition table changed since install).\n"
                   "   Restore the master boot record and run again, or install again.\n\a",
                   drive_letter((int16_t)get16(stored_rec.drive)));
        quit(1);
    }
    uint16_t cylinder = packed_cylinder(stored_rec.bios_cyl, stored_rec.bios_sect);
    write_sector(stored_rec.bios_head, cylinder, packed_sector(stored_rec.bios_sect), stored_rec.boot_sector,
                 "!! Error writing boot record!\n\a", "-> Boot record written to disk.\n");
}

int reboot_banner() {
    if (disk_written)
        con_write(CON_ERR,
                  "\n-----------------------------------------\n"
                  "        Now reboot the system ... \n"
                  "-----------------------------------------\n\n\a");
    return disk_written;
}
