#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "ops/write_steps.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

// A record that starts in the last sectors of a track ends on the next one.
enum { CARRY_SIZE = (RECORD_SECTORS - 1) * SECTOR_SIZE };
// Esc (011Bh) stops the scan, and so does any key whose code has all bits of 1Bh.
enum { STOP_KEY_BITS = 0x1B };

struct disk_geometry {
    uint16_t max_cylinder;
    uint16_t max_head;
    uint16_t sectors;
};

// A disk that does not answer is taken as the commonest early hard disk.
static disk_geometry hard_disk_0_geometry() {
    uint8_t ch = 0, cl = 0, dh = 0;
    if (bios_drive_params(FIRST_HARD_DISK, &ch, &cl, &dh) != BIOS_OK) return disk_geometry{609, 3, 17};
    return disk_geometry{packed_cylinder(ch, cl), dh, packed_sector(cl)};
}

int take_candidate(uint8_t* rec) {
    check_record* candidate = (check_record*)rec;
    // Both must hold: the one byte first, the sum over 1536 only then.
    if (candidate->bios_drive != FIRST_HARD_DISK) return 0;
    if (!verify_record(candidate)) return 0;
    uint32_t kept = get32(stored_rec.stamp);
    if (kept == 0 || get32(candidate->stamp) > kept) memcpy(&stored_rec, candidate, RECORD_SIZE);
    return 1;
}

// The window: two carried sectors, then the track just read. A record may
// start at any sector boundary of the track part, or in the carry.
static void scan_track(uint16_t sectors) {
    for (uint16_t i = 0; i < sectors;) {
        uint8_t* position = work_buf + (uint32_t)i * SECTOR_SIZE;
        // The cheap tests first: a byte, a byte, the header text, the sum.
        if (position[0] == (uint8_t)header_text[0] &&
            position[offsetof(check_record, bios_drive)] == FIRST_HARD_DISK &&
            memcmp(position, header_text, HEADER_TEXT_SIZE + 1) == 0 && take_candidate(position)) {
            con_write(CON_OUT, "*");
            i = (uint16_t)(i + RECORD_SECTORS);
        } else {
            ++i;
        }
    }
    memmove(work_buf, work_buf + (uint32_t)sectors * SECTOR_SIZE, CARRY_SIZE);
}

static int stop_key_pressed() {
    if (!bios_key_peek(0)) return 0;
    uint16_t key = bios_key_wait();
    return (key & STOP_KEY_BITS) == STOP_KEY_BITS;
}

static void scan_hard_disk_0(disk_geometry g) {
    memset(work_buf, 0, CARRY_SIZE);
    for (uint32_t cylinder = 0; cylinder <= g.max_cylinder; ++cylinder) {
        for (uint32_t head = 0; head <= g.max_head; ++head) {
            uint8_t status = bios_disk(BIOS_READ, FIRST_HARD_DISK, (uint16_t)head, (uint16_t)cylinder, 1,
                                       (uint8_t)g.sectors, work_buf + CARRY_SIZE);
            if (status == BIOS_OK) scan_track(g.sectors);
        }
        con_write(CON_OUT, ".");
        if (stop_key_pressed()) return;
    }
}

void do_emergency() {
    clear_written();
    disk_geometry g = hard_disk_0_geometry();
    con_printf(CON_OUT,
               "\nScanning hard disk 0 (%u cylinders x %u heads x %u sectors) for the\n"
               "most recent checksum file data.\n\n"
               "Dots = cylinders, * = valid data found  -  Press Esc to stop scanning:\n",
               (unsigned)g.max_cylinder + 1, (unsigned)g.max_head + 1, (unsigned)g.sectors);

    scan_hard_disk_0(g);

    if (get32(stored_rec.stamp) == 0) {
        con_write(CON_ERR, "\n\n->  No valid data found to restore!\n");
        quit(1);
    }

    con_write(CON_ERR, "\n\nPut master boot record back in place?  y/n > ");
    write_mbr_step();
    con_write(CON_ERR, "\nPut boot record back in place?  y/n > ");
    write_boot_step();
    if (!reboot_banner()) con_write(CON_ERR, "\n-> No changes on hard disk 0.\n");
}
