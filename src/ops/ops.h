// SPDX-License-Identifier: MIT
// The five operations behind the option letters.
#pragma once

#include <stdint.h>

#include "snapshot/snapshot.h"

void do_install();

// Reads and validates the checksum file of the protected drive into
// stored_rec; sets current_rec.header and current_rec.drive. Ends the run on
// any failure.
void load_check_file();

// mode 't': test; 'q': quick test, without file contents.
void do_test(char mode);

// The test's side of the comparisons, after the load: current_rec with the
// system-file flags and the stamp of stored_rec, a fresh snapshot, in mode
// 'q' the stored content sums, and its record sum. Stops as the snapshot does.
snapshot_stop take_test_snapshot(char mode);

void do_repair();

void do_emergency();

// A candidate record at a sector boundary of the emergency scan: 1 when it
// is valid (kept in stored_rec when newer than what is held), 0 when not.
int take_candidate(uint8_t* rec);

// The same test with its reasons. The record is verified in place.
enum candidate_verdict {
    CANDIDATE_BROKEN,        // its record sum is wrong
    CANDIDATE_OTHER_DRIVE,   // not captured on hard disk 0
    CANDIDATE_VALID,         // valid, not newer than the one kept
    CANDIDATE_KEPT,          // valid and newer: now in stored_rec
};
int judge_candidate(uint8_t* rec);

// The geometry the emergency scan reads hard disk 0 by: INT 13h 08h, or a
// fallback when the drive does not answer.
struct disk_geometry {
    uint16_t max_cylinder;
    uint16_t max_head;
    uint16_t sectors;
};
disk_geometry hard_disk_0_geometry();

// What the scan tells as it goes; each may be null. `track` after each track
// read, with its status; `candidate` for each window position whose header
// text is right (0 and 1 lie in the two sectors carried from the last track
// read well, 2 on in the track just read), after the candidate test, with
// the candidate's bytes where they lie in work_buf (reached through the
// far calls); and `cylinder_done`, whose nonzero result stops the scan.
struct scan_watcher {
    void (*track)(uint16_t cylinder, uint16_t head, uint8_t status);
    void (*candidate)(uint16_t position, const uint8_t* rec, int verdict);
    int (*cylinder_done)(uint16_t cylinder);
    // Nonzero: records of other drives are passed over unsummed and unreported.
    int hard_disk_0_only;
};

// The emergency scan of hard disk 0 through work_buf, stored_rec keeping
// the newest valid record. Writes nothing to the disk.
void scan_hard_disk_0(disk_geometry g, const scan_watcher& watcher);
