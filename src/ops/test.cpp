#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "record/check_record.h"
#include "snapshot/snapshot.h"

// A text field of a record as a string, cut at the field's end: a record
// read from a file need not hold a NUL where it should.
struct field_text {
    char text[sizeof(check_record::comspec) + 1];   // the longest field
};

static field_text text_of(const char* field, size_t size) {
    field_text t;
    size_t n = size < sizeof t.text - 1 ? size : sizeof t.text - 1;
    memcpy(t.text, field, n);
    t.text[n] = '\0';
    return t;
}

static field_text path_of(const dir_info& entry) { return text_of(root_path(entry), ROOT_PATH_SIZE); }
static field_text name_of(const dir_info& entry) { return text_of(entry.name, sizeof entry.name); }

static int differ(const void* a, const void* b, size_t size) { return memcmp(a, b, size) != 0; }

static void compare_entry(const dir_info& now, const dir_info& before, char letter) {
    if (differ(&now, &before, sizeof now)) {
        alert();
        con_printf(CON_ERR, "!! Directory entry of %c:%s has been changed!\n\a", letter,
                   path_of(before).text);
    }
}

static void compare_sum(const uint8_t* now, const uint8_t* before, char letter, const dir_info& entry) {
    if (get32(now) != get32(before)) {
        alert();
        con_printf(CON_ERR, "!! Contents of %c:%s have been modified!\n\a", letter, path_of(entry).text);
    }
}

static void compare_named_entry(const dir_info& now, const dir_info& before) {
    if (differ(&now, &before, sizeof now)) {
        alert();
        con_printf(CON_ERR, "!! Directory entry of %s has been changed!\n\a", name_of(before).text);
    }
}

static void compare_named_sum(const uint8_t* now, const uint8_t* before, const char* name) {
    if (get32(now) != get32(before)) {
        alert();
        con_printf(CON_ERR, "!! Contents of %s have been modified!\n\a", name);
    }
}

void do_test(char mode) {
    check_record& now = current_rec;
    const check_record& before = stored_rec;

    load_check_file();
    char letter = drive_letter((int16_t)get16(now.drive));
    now.sys_ms = before.sys_ms;
    now.sys_ibm = before.sys_ibm;
    memcpy(now.stamp, before.stamp, sizeof now.stamp);

    collect_snapshot(mode);
    if (mode == 'q') {
        memcpy(now.bio_sum, before.bio_sum, sizeof now.bio_sum);
        memcpy(now.dos_sum, before.dos_sum, sizeof now.dos_sum);
        memcpy(now.shell_sum, before.shell_sum, sizeof now.shell_sum);
        memcpy(now.self_sum, before.self_sum, sizeof now.self_sum);
    }
    seal_record(&now);

    if (differ(now.mbr, before.mbr, sizeof now.mbr)) {
        alert();
        con_printf(CON_ERR, "!! Hard disk %c master boot record has been changed!\n\a", letter);
    }
    if (differ(now.boot_sector, before.boot_sector, sizeof now.boot_sector)) {
        alert();
        con_printf(CON_ERR, "!! Boot record of disk %c has been changed!\n\a", letter);
    }
    if (strncmp(now.volume_label, before.volume_label, sizeof now.volume_label) != 0) {
        alert();
        con_printf(CON_ERR,
                   "!! The volume label of disk %c was changed - by you?\n   Before:  %s\n   Now:     %s\n\a",
                   letter, text_of(before.volume_label, sizeof before.volume_label).text,
                   text_of(now.volume_label, sizeof now.volume_label).text);
    }
    compare_entry(now.bio_entry, before.bio_entry, letter);
    compare_sum(now.bio_sum, before.bio_sum, letter, before.bio_entry);
    compare_entry(now.dos_entry, before.dos_entry, letter);
    compare_sum(now.dos_sum, before.dos_sum, letter, before.dos_entry);
    if (differ(now.comspec, before.comspec, sizeof now.comspec)) {
        alert();
        con_printf(CON_ERR,
                   "!! COMSPEC environment variable is different!\n   Before:  %s\n   Now:     %s\n\a",
                   text_of(before.comspec, sizeof before.comspec).text, now.comspec);
    }
    compare_named_entry(now.shell_entry, before.shell_entry);
    compare_named_sum(now.shell_sum, before.shell_sum, now.comspec);
    compare_named_entry(now.self_entry, before.self_entry);
    compare_named_sum(now.self_sum, before.self_sum, name_of(now.self_entry).text);
    if (get16(now.dos_version) != get16(before.dos_version)) {
        alert();
        con_write(CON_ERR, "!! DOS version has been changed. Did you perform an upgrade?\n\a");
    }
    if (alert_count == 0 && get32(now.record_sum) != get32(before.record_sum)) {
        alert();
        con_write(CON_ERR, "!! There are non specified changes!\n\a");
    }

    if (alert_count != 0) {
        int one = alert_count == 1;
        con_printf(CON_ERR,
                   "\nKORVELT detected %u change%s in your system. Th%s could be the result of\n"
                   "virus contamination, but may also be caused by normal actions like changing\n"
                   "the disk's volume label or upgrading DOS.\n"
                   "Use a recent version of a virus scan program to investigate the possibility\n"
                   "of virus infection!\n",
                   (unsigned)alert_count, one ? "" : "s", one ? "is" : "ese");
        quit(1);
    }
    con_printf(CON_OUT, "KORVELT %s: everything looks fine!\n", mode == 't' ? "test" : "quick test");
}
