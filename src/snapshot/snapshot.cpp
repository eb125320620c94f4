// SPDX-License-Identifier: MIT
#include "snapshot/snapshot.h"

#include <string.h>

#include "bootread/bootread.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

enum { COMSPEC_MAX = sizeof(check_record::comspec) - 1 };

int find_into_buf(const char* path, uint16_t attrib) {
    dos_set_dta(find_buf);
    return dos_find_first(path, attrib);
}

static const char* found_name() { return (const char*)find_buf + FIND_NAME; }

static int found_name_is(const char* name) { return strncmp(found_name(), name, FIND_NAME_SIZE) == 0; }

// A DOS leaves what it likes after the name's NUL (FreeDOS the blanks of
// the packed name, MS-DOS what an earlier search put there): recorded as
// zeros, an entry depends on the entry alone.
static void take_found(dir_info* entry) {
    memcpy(entry, find_buf + FIND_ATTRIB, sizeof *entry);
    char* end = (char*)memchr(entry->name, '\0', sizeof entry->name);
    if (end) memset(end, 0, sizeof entry->name - (size_t)(end - entry->name));
}

static snapshot_stop stop_with(const char* format, const char* text, unsigned number) {
    snapshot_stop stop = {format, text, number};
    return stop;
}

static snapshot_stop complete() { return stop_with(0, 0, 0); }

void end_on_stop(const snapshot_stop& stop) {
    if (!stop.format) return;
    alert();
    if (stop.text)
        con_printf(CON_ERR, stop.format, stop.text);
    else
        con_printf(CON_ERR, stop.format, stop.number);
    quit(1);
}

const uint8_t* find_bytes(const uint8_t* buffer, const char* pattern, int16_t length) {
    int m = (int)strlen(pattern);
    int span = length - (m - 1);
    if (m == 0 || span <= 0) return 0;
    for (int place = 0; place < span; ++place) {
        const uint8_t* first =
            (const uint8_t*)memchr(buffer + place, (uint8_t)pattern[0], (size_t)(span - place));
        if (!first) return 0;
        place = (int)(first - buffer);
        if (memcmp(first, pattern, (size_t)m) == 0) return first;
    }
    return 0;
}

static int read_comspec() {
    const char* value = dos_getenv("COMSPEC");
    if (!value) value = "";
    if (strlen(value) > COMSPEC_MAX) return -1;
    strcpy(current_rec.comspec, value);
    return 0;
}

static void settle_family() {
    if (current_rec.sys_ms || current_rec.sys_ibm) return;
    current_rec.sys_ms = find_bytes(current_rec.boot_sector, "IO      SYS", SECTOR_SIZE) ? 1 : 0;
    current_rec.sys_ibm = find_bytes(current_rec.boot_sector, "IBMBIO  COM", SECTOR_SIZE) ? 1 : 0;
    if (!current_rec.sys_ms && !current_rec.sys_ibm) current_rec.sys_ms = current_rec.sys_ibm = 1;
}

// Finding one file of a family rules out the other family. Where neither
// family's pair is there, a root that holds FreeDOS's KERNEL.SYS is of a
// third family, that file alone: `kernel_allowed` at install, and in the
// test of a record of that family.
static void find_system_files(const char* root_pattern, int kernel_allowed) {
    check_record& r = current_rec;
    dir_info kernel;
    kernel.name[0] = '\0';
    r.bio_entry.name[0] = '\0';
    r.dos_entry.name[0] = '\0';
    if (find_into_buf(root_pattern, ATTR_ANY_FILE) != 0) return;
    do {
        if (!kernel.name[0] && found_name_is("KERNEL.SYS")) take_found(&kernel);
        int ms_bio = found_name_is("IO.SYS") && r.sys_ms;
        int ibm_bio = found_name_is("IBMBIO.COM") && r.sys_ibm;
        int ms_dos = found_name_is("MSDOS.SYS") && r.sys_ms;
        int ibm_dos = found_name_is("IBMDOS.COM") && r.sys_ibm;
        if (!r.bio_entry.name[0] && (ms_bio || ibm_bio)) {
            take_found(&r.bio_entry);
            if (ms_bio)
                r.sys_ibm = 0;
            else
                r.sys_ms = 0;
        } else if (!r.dos_entry.name[0] && (ms_dos || ibm_dos)) {
            take_found(&r.dos_entry);
            if (ms_dos)
                r.sys_ibm = 0;
            else
                r.sys_ms = 0;
        }
        if (r.bio_entry.name[0] && r.dos_entry.name[0]) return;
    } while (dos_find_next() == 0);
    if (!kernel_allowed || !kernel.name[0]) return;
    r.bio_entry = kernel;
    memset(&r.dos_entry, 0, sizeof r.dos_entry);
    r.sys_ms = r.sys_ibm = SYS_KERNEL;
}

// Reads the whole file through work_buf, piece by piece, and sums it. A
// read that brings fewer bytes than asked is a failed one: the sum would
// cover whatever work_buf held before. 0 on success.
static int sum_file(const char* path, uint32_t size, uint32_t* sum) {
    int handle = dos_open_read(path);
    if (handle == -1) return -1;
    uint32_t total = 0;
    for (uint32_t offset = 0; offset < size;) {
        uint32_t left = size - offset;
        uint16_t piece = (uint16_t)(left < (uint32_t)WORK_BUF_SIZE ? left : (uint32_t)WORK_BUF_SIZE);
        if (dos_read(handle, work_buf, piece) != (int)piece) return -1;
        total = word_checksum_from(total, offset, work_buf, piece);
        offset += piece;
    }
    if (dos_close(handle) == -1) return -1;
    *sum = total;
    return 0;
}

// A system file's entry keeps 24 bits of its size: the top byte is the
// backslash of its root path.
static uint32_t system_file_size(const dir_info& entry) { return get32(entry.size) & 0x00FFFFFF; }

static const char CANT_READ[] = "!! Error: can't read %s.\n\a";

static int sum_into(const char* path, uint32_t size, uint8_t* field) {
    uint32_t sum;
    if (sum_file(path, size, &sum) != 0) return -1;
    put32(field, sum);
    return 0;
}

// A system file is read on the protected drive, made current for it.
static int sum_system_file(const dir_info& entry, uint8_t* field, uint8_t kept_drive) {
    if (sum_into(root_path(entry), system_file_size(entry), field) == 0) return 0;
    dos_set_drive(kept_drive);
    return -1;
}

snapshot_stop gather_snapshot(char mode) {
    check_record& r = current_rec;
    char letter = drive_letter((int16_t)get16(r.drive));
    char root_pattern[] = "x:\\*.*";
    root_pattern[0] = letter;

    put16(r.dos_version, running_dos);

    if (capture_boot_sector()) return stop_with(BOOT_READ_ERROR, 0, (unsigned char)letter);

    if (is_hard_disk(r.bios_drive)) {
        if (bios_disk(BIOS_READ, r.bios_drive, 0, 0, 1, 1, r.mbr) != BIOS_OK)
            return stop_with("!! Error reading master boot record from hard disk %u.\n\a", 0,
                             hard_disk_number(r.bios_drive));
    }

    if (read_comspec() != 0)
        return stop_with("!! Error: COMSPEC is longer than %u characters.\n\a", 0, (unsigned)COMSPEC_MAX);

    if (find_into_buf(root_pattern, ATTR_VOLUME) == 0) {
        const char* end = (const char*)memchr(found_name(), '\0', FIND_NAME_SIZE);
        size_t length = end ? (size_t)(end - found_name()) : (size_t)FIND_NAME_SIZE;
        memcpy(r.volume_label, found_name(), length);
        r.volume_label[length] = '\0';
    }

    // Both flags alike on entry: nothing settled yet, or the KERNEL.SYS family.
    const int kernel_allowed = r.sys_ms == r.sys_ibm;
    settle_family();
    find_system_files(root_pattern, kernel_allowed);
    const int kernel_only = is_kernel_family(r);
    if (!r.bio_entry.name[0] || (!r.dos_entry.name[0] && !kernel_only))
        return stop_with("!! Error: can't find DOS system files on disk %c.\n\a", 0, (unsigned char)letter);
    if (!kernel_only) r.dos_entry.size[3] = '\\';
    r.bio_entry.size[3] = '\\';

    if (find_into_buf(r.comspec, ATTR_ANY_FILE) != 0)
        return stop_with("!! Error: can't find %s.\n\a", r.comspec, 0);
    take_found(&r.shell_entry);
    if (find_into_buf(program_name, ATTR_ANY_FILE) != 0)
        return stop_with("!! Error: can't find %s.\n\a", program_name, 0);
    take_found(&r.self_entry);

    dos_set_dta(saved_dta);

    if (mode != 't') return complete();

    uint8_t kept_drive = dos_get_drive();
    dos_set_drive((uint8_t)get16(r.drive));
    if (sum_system_file(r.bio_entry, r.bio_sum, kept_drive) != 0)
        return stop_with(CANT_READ, root_path(r.bio_entry), 0);
    if (!kernel_only && sum_system_file(r.dos_entry, r.dos_sum, kept_drive) != 0)
        return stop_with(CANT_READ, root_path(r.dos_entry), 0);
    dos_set_drive(kept_drive);

    if (sum_into(r.comspec, get32(r.shell_entry.size), r.shell_sum) != 0)
        return stop_with(CANT_READ, r.comspec, 0);
    if (sum_into(program_name, get32(r.self_entry.size), r.self_sum) != 0)
        return stop_with(CANT_READ, program_name, 0);
    return complete();
}

void collect_snapshot(char mode) { end_on_stop(gather_snapshot(mode)); }
