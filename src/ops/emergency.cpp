// SPDX-License-Identifier: MIT
#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "ops/write_steps.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "record/check_record.h"

// A record that starts in the last sectors of a track ends on the next one.
enum { CARRY_SECTORS = RECORD_SECTORS - 1, CARRY_SIZE = CARRY_SECTORS * SECTOR_SIZE };
// Esc (011Bh) stops the scan, and so does any key whose code has all bits of 1Bh.
enum { STOP_KEY_BITS = 0x1B };

// A disk that does not answer is taken as the commonest early hard disk.
disk_geometry hard_disk_0_geometry() {
    uint8_t ch = 0, cl = 0, dh = 0;
    if (bios_drive_params(FIRST_HARD_DISK, &ch, &cl, &dh) != BIOS_OK) return disk_geometry{609, 3, 17};
    return disk_geometry{packed_cylinder(ch, cl), dh, packed_sector(cl)};
}

// A record whose sum is right: kept in stored_rec when it is hard disk 0's
// and newer than what is held. `rec` may lie in work_buf.
static int judge_intact(uint8_t bios_drive, uint32_t stamp, far_block rec) {
    if (bios_drive != FIRST_HARD_DISK) return CANDIDATE_OTHER_DRIVE;
    uint32_t kept = get32(stored_rec.stamp);
    if (kept != 0 && stamp <= kept) return CANDIDATE_VALID;
    far_copy(&stored_rec, rec, RECORD_SIZE);
    return CANDIDATE_KEPT;
}

int judge_candidate(uint8_t* rec) {
    check_record* candidate = (check_record*)rec;
    if (!verify_record(candidate)) return CANDIDATE_BROKEN;
    return judge_intact(candidate->bios_drive, get32(candidate->stamp), far_block(candidate));
}

// The window: two carried sectors, then the track just read, of at most
// as many sectors as CL's six bits can count; a record may start at any
// sector boundary of the track part or in the carry. Each sector's word
// sum is taken once and serves the three candidates that cover it: when a
// candidate first needs one, those of the rest of the window are taken
// with it.
enum { WINDOW_SECTORS = (int)CARRY_SECTORS + (int)CL_SECTOR_BITS };
static uint32_t sector_sum_of[WINDOW_SECTORS];
static uint16_t window_sectors;
// Sectors from here to the window's end have no sum yet; those before it have.
static uint16_t unsummed;

// The word sum of the record's three sectors from sector s.
static uint32_t record_sectors_sum(uint16_t s) {
    if (s + CARRY_SECTORS >= unsummed) {
        sector_sums(work_buf + (uint32_t)unsummed * SECTOR_SIZE, (uint16_t)(window_sectors - unsummed),
                    sector_sum_of + unsummed);
        unsummed = window_sectors;
    }
    static_assert(RECORD_SECTORS == 3, "a record covers three sectors");
    return sector_sum_of[s] + sector_sum_of[s + 1] + sector_sum_of[s + 2];
}

// The cheap tests first: a byte, the drive byte when only hard disk 0's
// records count, then the header text, so that a disk whose every sector
// starts with the header text scans at the speed of its reads; then the
// record sum, from the sectors' sums. Only a record that is kept is
// copied. work_buf is reached through the far calls (platform/memory.h):
// on a real DOS it lies outside the program's segment.
static int judge_at(uint16_t i, const scan_watcher& watcher) {
    const far_block position = work_buf + (uint32_t)i * SECTOR_SIZE;
    uint8_t copy[offsetof(check_record, bios_drive) + 1];
    static_assert(sizeof copy > HEADER_TEXT_SIZE + 1, "the drive byte follows the header text");
    const uint8_t* head = (const uint8_t*)far_view(position, copy, sizeof copy);
    const uint8_t bios_drive = head[offsetof(check_record, bios_drive)];
    // Nearly every sector fails here: the scan's loop is laid out for that.
    if (__builtin_expect(head[0] != (uint8_t)header_text[0], 1)) return CANDIDATE_BROKEN;
    if (watcher.hard_disk_0_only && bios_drive != FIRST_HARD_DISK) return CANDIDATE_BROKEN;
    if (memcmp(head, header_text, HEADER_TEXT_SIZE + 1) != 0) return CANDIDATE_BROKEN;

    // The stored record sum and the stamp after it.
    uint8_t fields_copy[8];
    const uint8_t* fields = (const uint8_t*)far_view(position + offsetof(check_record, record_sum),
                                                     fields_copy, sizeof fields_copy);
    static_assert(offsetof(check_record, stamp) == offsetof(check_record, record_sum) + 4,
                  "the stamp follows");
    const uint32_t sum = record_sectors_sum(i);
    const int verdict = record_sum_of(sum, fields) == get32(fields)
                            ? judge_intact(bios_drive, get32(fields + 4), position)
                            : CANDIDATE_BROKEN;
    if (watcher.candidate) watcher.candidate(i, position, verdict);
    return verdict;
}

static void scan_track(uint16_t sectors, const scan_watcher& watcher) {
    window_sectors = (uint16_t)(CARRY_SECTORS + sectors);
    for (uint16_t i = 0; i < sectors;)
        i = (uint16_t)(i + (judge_at(i, watcher) >= CANDIDATE_VALID ? RECORD_SECTORS : 1));
    far_copy(work_buf, work_buf + (uint32_t)sectors * SECTOR_SIZE, CARRY_SIZE);
    // The carried sectors keep their sums.
    if (unsummed == window_sectors) {
        memmove(sector_sum_of, sector_sum_of + sectors, sizeof sector_sum_of[0] * CARRY_SECTORS);
        unsummed = CARRY_SECTORS;
    } else {
        unsummed = 0;
    }
}

void scan_hard_disk_0(disk_geometry g, const scan_watcher& watcher) {
    far_fill(work_buf, 0, CARRY_SIZE);
    unsummed = 0;
    for (uint32_t cylinder = 0; cylinder <= g.max_cylinder; ++cylinder) {
        for (uint32_t head = 0; head <= g.max_head; ++head) {
            uint8_t status = bios_disk(BIOS_READ, FIRST_HARD_DISK, (uint16_t)head, (uint16_t)cylinder, 1,
                                       (uint8_t)g.sectors, work_buf + CARRY_SIZE);
            if (watcher.track) watcher.track((uint16_t)cylinder, (uint16_t)head, status);
            if (status == BIOS_OK) scan_track(g.sectors, watcher);
        }
        if (watcher.cylinder_done && watcher.cylinder_done((uint16_t)cylinder)) return;
    }
}

static void show_valid(uint16_t, far_block, int verdict) {
    if (verdict >= CANDIDATE_VALID) con_write(CON_OUT, "*");
}

// A dot for the cylinder, then the stop key.
static int show_cylinder(uint16_t) {
    con_write(CON_OUT, ".");
    if (!bios_key_peek(0)) return 0;
    uint16_t key = bios_key_wait();
    return (key & STOP_KEY_BITS) == STOP_KEY_BITS;
}

void do_emergency() {
    clear_written();
    disk_geometry g = hard_disk_0_geometry();
    con_printf(CON_OUT,
               "\nScanning hard disk 0 (%u cylinders x %u heads x %u sectors) for the\n"
               "most recent checksum file data.\n\n"
               "Dots = cylinders, * = valid data found  -  Press Esc to stop scanning:\n",
               (unsigned)g.max_cylinder + 1, (unsigned)g.max_head + 1, (unsigned)g.sectors);

    scan_watcher progress = {0, show_valid, show_cylinder, 1};
    scan_hard_disk_0(g, progress);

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
