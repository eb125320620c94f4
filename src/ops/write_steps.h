// SPDX-License-Identifier: MIT
// The questions and BIOS writes that put a stored boot record and master
// boot record back in place, shared by the repair and the emergency repair.
#pragma once

// Nothing written yet: the closing will show the no-change message.
void clear_written();

// One key, no echo; 1 for 'y' or 'Y'. The prompt is written by the caller.
int confirm();

// After the caller's prompt: on a yes, writes stored_rec.mbr to cylinder 0,
// head 0, sector 1 of stored_rec.bios_drive.
void write_mbr_step();

// After the caller's prompt: on a yes, writes stored_rec.boot_sector to its
// captured BIOS location.
void write_boot_step();

// The closing: the reboot banner when anything was written. 0 when nothing
// was, and the caller says so in its own words.
int reboot_banner();
