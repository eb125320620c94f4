#include "snapshot/snapshot.h"

#include <string.h>

#include "bootread/bootread.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "record/check_record.h"

enum { COMSPEC_MAX = sizeof(check_record::comspec) - 1 };

int find_first(const char* path, uint16_t attrib) {
    dos_set_dta(find_buf);
    return dos_find_first(path, attrib);
}

static const char* found_name() { return (const char*)find_buf + FIND_NAME; }

static int found_name_is(const char* name) { return strncmp(found_name(), name, FIND_NAME_SIZE) == 0; }

static void take_found(dir_info* entry) { memcpy(entry, find_buf + FIND_ATTRIB, sizeof *entry); }

[[noreturn]] static void fail(const char* format, const char* argument) {
    alert();
    con_printf(CON_ERR, format, argument);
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

static void read_comspec() {
    const char* value = dos_getenv("COMSPEC");
    if (!value) value = "";
    if (strlen(value) > COMSPEC_MAX) {
        alert();
        con_printf(CON_ERR, "!! Error: COMSPEC is longer than %u characters.\n\a", (unsigned)COMSPEC_MAX);
        quit(1);
    }
    strcpy(current_rec.comspec, value);
}

static void settle_family() {
    if (current_rec.sys_ms || current_rec.sys_ibm) return;
    current_rec.sys_ms = find_bytes(current_rec.boot_sector, "IO      SYS", SECTOR_SIZE) ? 1 : 0;
    current_rec.sys_ibm = find_bytes(current_rec.boot_sector, "IBMBIO  COM", SECTOR_SIZE) ? 1 : 0;
    if (!current_rec.sys_ms && !current_rec.sys_ibm) current_rec.sys_ms = current_rec.sys_ibm = 1;
}

// Finding one file of a family rules out the other family.
static void find_system_files(const char* root_pattern) {
    check_record& r = current_rec;
    r.bio_entry.name[0] = '\0';
    r.dos_entry.name[0] = '\0';
    if (find_first(root_pattern, ATTR_ANY_FILE) != 0) return;
    do {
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

static void sum_system_file(const dir_info& entry, uint8_t* field, uint8_t kept_drive) {
    uint32_t sum;
    if (sum_file(root_path(entry), system_file_size(entry), &sum) != 0) {
        alert();
        con_printf(CON_ERR, "!! Error: can't read %s.\n\a", root_path(entry));
        dos_set_drive(kept_drive);
        quit(1);
    }
    put32(field, sum);
}

static void sum_named_file(const char* path, const dir_info& entry, uint8_t* field) {
    uint32_t sum;
    if (sum_file(path, get32(entry.size), &sum) != 0) fail("!! Error: can't read %s.\n\a", path);
    put32(field, sum);
}

void collect_snapshot(char mode) {
    check_record& r = current_rec;
    char letter = drive_letter((int16_t)get16(r.drive));
    char root_pattern[] = "x:\\*.*";
    root_pattern[0] = letter;

    put16(r.dos_version, running_dos);

    capture_boot_record();

    if (is_hard_disk(r.bios_drive)) {
        if (bios_disk(BIOS_READ, r.bios_drive, 0, 0, 1, 1, r.mbr) != BIOS_OK) {
            alert();
            con_printf(CON_ERR, "!! Error reading master boot record from hard disk %u.\n\a",
                       hard_disk_number(r.bios_drive));
            quit(1);
        }
    }

    read_comspec();

    if (find_first(root_pattern, ATTR_VOLUME) == 0) {
        const char* end = (const char*)memchr(found_name(), '\0', FIND_NAME_SIZE);
        size_t length = end ? (size_t)(end - found_name()) : (size_t)FIND_NAME_SIZE;
        memcpy(r.volume_label, found_name(), length);
        r.volume_label[length] = '\0';
    }

    settle_family();
    find_system_files(root_pattern);
    if (!r.bio_entry.name[0] || !r.dos_entry.name[0]) {
        alert();
        con_printf(CON_ERR, "!! Error: can't find DOS system files on disk %c.\n\a", letter);
        quit(1);
    }
    r.dos_entry.size[3] = '\\';
    r.bio_entry.size[3] = '\\';

    if (find_first(r.comspec, ATTR_ANY_FILE) != 0) fail("!! Error: can't find %s.\n\a", r.comspec);
    take_found(&r.shell_entry);
    if (find_first(program_name, ATTR_ANY_FILE) != 0) fail("!! Error: can't find %s.\n\a", program_name);
    take_found(&r.self_entry);

    dos_set_dta(saved_dta);

    if (mode != 't') return;

    uint8_t kept_drive = dos_get_drive();
    dos_set_drive((uint8_t)get16(r.drive));
    sum_system_file(r.bio_entry, r.bio_sum, kept_drive);
    sum_system_file(r.dos_entry, r.dos_sum, kept_drive);
    dos_set_drive(kept_drive);

    sum_named_file(r.comspec, r.shell_entry, r.shell_sum);
    sum_named_file(program_name, r.self_entry, r.self_sum);
}
