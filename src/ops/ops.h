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
