// SPDX-License-Identifier: MIT
// The repair's own reading of the partition tables against DOS's: two hard
// disks from the input, their geometry guessed from their tables, their
// primary partitions and chains of extended boot records given letters as
// DOS gives them. For every letter whose boot record DOS reads, the place
// of that read must be where the repair finds the letter's volume, and of
// all letters only those whose boot record DOS reads in that same place
// may be found there.
//
// Input: records of a little-endian 32-bit sector number and the 512 bytes
// of that sector, as disk_fuzz takes them; bit 31 set puts the sector on
// the second disk. Sectors no record names are zero. An input of an odd
// length runs on DOS 7.10, which letters FAT32 partitions and reads the
// LBA types by sector number; any other on 6.22.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootread/bootread.h"
#include "fuzz/logic_run.h"
#include "fuzz/memory_image.h"
#include "ops/boot_place.h"
#include "pc/board/machine.h"
#include "pc/settings/config.h"
#include "record/check_record.h"

namespace {

constexpr size_t RECORD = 4 + SECTOR_SIZE;
constexpr uint32_t DISK_SECTORS = 16 * 16 * 63;
constexpr uint32_t SECOND_DISK = 0x80000000u;
constexpr int FIRST_LETTER = 2, LETTERS = 26;

// Where DOS read a letter's boot record: BIOS drive, CH, DH, CL.
struct Place {
    bool read = false;
    uint8_t drive = 0, cyl = 0, head = 0, sect = 0;
    bool operator==(const Place&) const = default;
};

int letter_now = 0;
bool captured = false;

void capture_letter() {
    put16(current_rec.drive, uint16_t(letter_now));
    capture_boot_record();
    captured = true;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keys_at_end_of_input();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryImage disks[2] = {fuzz::MemoryImage("hd0"), fuzz::MemoryImage("hd1")};
    for (fuzz::MemoryImage& d : disks) d.clear(DISK_SECTORS);
    for (size_t at = 0; at + RECORD <= size; at += RECORD) {
        const uint32_t lba = get32(data + at);
        disks[(lba & SECOND_DISK) ? 1 : 0].put((lba & ~SECOND_DISK) % DISK_SECTORS, data + at + 4);
    }
    pc::Config config;
    if (size % 2) config.dos_major = 7, config.dos_minor = 10;
    config.hard_disks[0] = pc::DiskSetting{disks[0].path, {}, {}};
    config.hard_disks[1] = pc::DiskSetting{disks[1].path, {}, {}};
    if (!pc::boot_machine(config)) {
        Place places[LETTERS];
        for (letter_now = FIRST_LETTER; letter_now < LETTERS; ++letter_now) {
            captured = false;
            fuzz::run_logic(capture_letter);
            if (captured && current_rec.bios_sect)
                places[letter_now] = {true, current_rec.bios_drive, current_rec.bios_cyl,
                                      current_rec.bios_head, current_rec.bios_sect};
        }
        for (int letter = FIRST_LETTER; letter < LETTERS; ++letter) {
            if (!places[letter].read) continue;
            for (int other = FIRST_LETTER; other < LETTERS; ++other) {
                logic_reset();
                running_dos = dos_version();
                work_buf = far_block(fuzz::work_area);
                put16(stored_rec.drive, uint16_t(other));
                stored_rec.bios_drive = places[letter].drive;
                stored_rec.bios_cyl = places[letter].cyl;
                stored_rec.bios_head = places[letter].head;
                stored_rec.bios_sect = places[letter].sect;
                if (boot_record_in_place(0) != (places[other] == places[letter])) __builtin_trap();
            }
        }
    }
    pc::reset_machine();
    return 0;
}
