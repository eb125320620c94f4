#include "ops/write_steps.h"

#include "frame/frame.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

void clear_written() { disk_written = 0; }

int confirm() {
    char answer = to_lower((char)(bios_key_wait() & 0xFF));
    con_write(CON_ERR, "\n\n");
    return answer == 'y';
}

// A failed write is not counted as an alert: no bell before it, no pause.
static void write_sector(uint16_t head, uint16_t cylinder, uint8_t sector, uint8_t* data, const char* error,
                         const char* done) {
    if (!confirm()) {
        con_write(CON_ERR, "-> No write!\n");
        return;
    }
    if (bios_disk(BIOS_WRITE, stored_rec.bios_drive, head, cylinder, sector, 1, data) != BIOS_OK) {
        con_write(CON_ERR, error);
        quit(1);
    }
    disk_written = 1;
    con_write(CON_ERR, done);
}

void write_mbr_step() {
    write_sector(0, 0, 1, stored_rec.mbr, "!! Error writing master boot record!\n\a",
                 "-> Master boot record written to disk.\n");
}

void write_boot_step() {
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
