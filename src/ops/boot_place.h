// SPDX-License-Identifier: MIT
// Where a volume's boot record belongs on the disks as they are now: the
// check that keeps a repair from writing a stored boot record to a place
// that has become another sector since install.
#pragma once

// 1 when the recorded BIOS location of stored_rec's boot record, taken
// under the geometry the BIOS reports today, is the first sector of the
// volume that stored_rec's drive letter names: sector 0 of a floppy or of
// a disk without partitions, else the primary partition or logical drive
// that DOS gives that letter from the partition tables of the hard disks.
// The table of stored_rec.bios_drive is stored_rec.mbr when
// `mbr_restored`, else read from the disk like every other one. 0 when it
// is not, or when the disks cannot tell.
int boot_record_in_place(int mbr_restored);
