// SPDX-License-Identifier: MIT
#include "bootread/bootread.h"

#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "record/check_record.h"

void set_abs_packet(uint32_t first_sector, uint16_t count, void* buffer) {
    put32(abs_packet.first_sector, first_sector);
    put16(abs_packet.count, count);
    put32(abs_packet.buffer, far_address(buffer));
}

// The first DOS to take the packet form: 3.31, for partitions over 32 MB;
// the first to read FAT32 drives, with INT 21h 7305h alone: 7.10.
enum : uint8_t { PACKET_FORM_MAJOR = 3, PACKET_FORM_MINOR = 31, FAT32_MAJOR = 7, FAT32_MINOR = 10 };

uint16_t read_boot_sector(uint8_t drive) {
    uint16_t version = dos_version();
    uint8_t major = reg_lo(version);
    uint8_t minor = reg_hi(version);

    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(0, drive);
    if (major > PACKET_FORM_MAJOR || minor >= PACKET_FORM_MINOR) {
        r.cx = ABS_PACKET_FORM;
        r.ptr = &abs_packet;
    } else {
        r.dx = (uint16_t)get32(abs_packet.first_sector);
        r.cx = get16(abs_packet.count);
        r.ptr = far_target(get32(abs_packet.buffer));
    }
    cpu_int(INT_ABS_READ, r);
    // INT 25h leaves the flags it was called with on the stack; on a real PC
    // they are popped here. The carry that counts is the one it returned.
    if (!r.carry) return 0;
    // MS-DOS 7.10 refuses INT 25h on a FAT32 drive: the same packet goes to
    // the extended read there.
    int fat32_dos = major > FAT32_MAJOR || (major == FAT32_MAJOR && minor >= FAT32_MINOR);
    if (r.ax == ABS_UNKNOWN_MEDIA && fat32_dos) return dos_extended_read(drive, &abs_packet) != 0 ? 1 : 0;
    return 1;
}

// A DOS 7 kernel reads an LBA partition, or any disk past cylinder 1023,
// with 42h: its place is the sector number in the packet at DS:SI. The
// geometry is asked for only after the capture: a handler in the middle
// of DOS's request makes no requests of its own.
void int13_spy(cpu_regs& r) {
    uint8_t function = reg_hi(r.ax);
    if (function == BIOS_READ) {
        current_rec.bios_drive = reg_lo(r.dx);
        current_rec.bios_cyl = reg_hi(r.cx);
        current_rec.bios_head = reg_hi(r.dx);
        current_rec.bios_sect = reg_lo(r.cx);
        extended_read.seen = 0;
    } else if (function == BIOS_EXT_READ && r.ptr) {
        uint8_t packet[DAP_SIZE];
        far_copy(packet, r.ptr, DAP_SIZE);
        current_rec.bios_drive = current_rec.bios_cyl = current_rec.bios_head = current_rec.bios_sect = 0;
        extended_read.seen = 1;
        extended_read.drive = reg_lo(r.dx);
        extended_read.lba = get32(packet + DAP_LBA);
        extended_read.beyond = get32(packet + DAP_LBA + 4) != 0;
    }
    cpu_chain(old_int13, r);
}

void place_extended_read() {
    if (!extended_read.seen) return;
    extended_read.seen = 0;
    extended_read.unplaced = 1;
    bios_geometry g;
    if (extended_read.beyond || !bios_drive_geometry(extended_read.drive, &g)) return;
    uint32_t track = extended_read.lba / g.sectors;
    uint32_t cylinder = track / g.heads;
    if (cylinder > g.max_cylinder) return;
    extended_read.unplaced = 0;
    current_rec.bios_drive = extended_read.drive;
    current_rec.bios_cyl = (uint8_t)(cylinder & 0xFF);
    current_rec.bios_head = (uint8_t)(track % g.heads);
    current_rec.bios_sect =
        (uint8_t)(((cylinder >> 2) & CL_CYLINDER_BITS) | (extended_read.lba % g.sectors + 1));
}

const char LOCATION_UNKNOWN[] = "!! Error: couldn't assess BIOS disk location of boot record.\n\a";

void tell_unplaced_read() {
    if (!extended_read.unplaced) return;
    const char letter = drive_letter((int16_t)get16(current_rec.drive));
    const unsigned disk = hard_disk_number(extended_read.drive);
    if (extended_read.beyond)
        con_printf(
            CON_ERR,
            "DOS reads the boot record of %c: by sector number past sector 4294967295 of hard disk %u, "
            "beyond what cylinder, head and sector reach.\n",
            letter, disk);
    else
        con_printf(CON_ERR,
                   "DOS reads the boot record of %c: by sector number at sector %u of hard disk %u, beyond "
                   "what cylinder, head and sector reach.\n",
                   letter, (unsigned)extended_read.lba, disk);
}

void hook_int13(int on) {
    if (on) {
        old_int13 = dos_get_vector(INT_DISK);
        cpu_cli();
        dos_set_vector(INT_DISK, int_vector{int13_spy, "KORVELT location capture"});
        cpu_sti();
    } else {
        cpu_cli();
        dos_set_vector(INT_DISK, old_int13);
        cpu_sti();
    }
}

const char BOOT_READ_ERROR[] = "!! Error reading boot record from disk %c.\n\a";

uint16_t capture_boot_sector() {
    set_abs_packet(0, 1, current_rec.boot_sector);
    extended_read.seen = 0;
    extended_read.unplaced = 0;
    hook_int13(1);
    uint16_t failed = read_boot_sector((uint8_t)get16(current_rec.drive));
    hook_int13(0);
    if (!failed) place_extended_read();
    return failed;
}

void capture_boot_record() {
    if (capture_boot_sector()) {
        alert();
        con_printf(CON_ERR, BOOT_READ_ERROR, drive_letter((int16_t)get16(current_rec.drive)));
        quit(1);
    }
}
