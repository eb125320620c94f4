// SPDX-License-Identifier: MIT
#include "frame/frame.h"

#include "frame/state.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"

const char version_text[] = "Mar 10, 1992";

static const char USAGE_TEXT[] =
    "\n"
    "Usage:    korvelt option [file] [drive]\n"
    "\n"
    "option    -i  installation: creates checksum [file] from [drive]\n"
    "          -t  test: compares checksum [file] to actual bootstrap on [drive]\n"
    "          -q  quick test: just compares (master) bootrecord and dir entries\n"
    "          -r  repair: restores boot record and/or master boot record from\n"
    "              checksum [file] back to [drive]\n"
    "          -e  emergency repair: scans hard disk 0 for the most recent\n"
    "              checksum file data. If file is lost or disk unaccessible.\n"
    "\n"
    "[file]    filename (drive:\\path\\file) of checksum file. Default is\n"
    "          \"[drive]:\\KORVELT.DAT\".\n"
    "\n"
    "[drive]   drive to protect. Default is current drive (DOS 3.x) or boot\n"
    "          drive (DOS 4 or higher). If you want to checksum another boot disk\n"
    "          than the current one, set COMSPEC variable to temporarily point to\n"
    "          the COMMAND.COM involved.\n"
    "\n"
    "Author:   the KORVELT project; report problems in its issue tracker.\n"
    "\n"
    "Version:  %s.\n";

void usage() { con_printf(CON_OUT, USAGE_TEXT, version_text); }

void alert() {
    if (alert_count == 0) con_write(CON_ERR, "\n\a");
    ++alert_count;
}

void quit(int code) {
    dos_set_dta(saved_dta);
    if (alert_count != 0) {
        con_write(CON_ERR, "\nPress any key to continue ... ");
        bios_key_wait();
        con_write(CON_ERR, "\n");
    }
    dos_exit((uint8_t)code);
}

int16_t resolve_drive() {
    if (target_drive != -1) return target_drive;
    if (running_dos_major() < 4) return dos_get_drive();
    return (int16_t)(dos_boot_drive() - 1);
}

int full_path(const char* name, char out[FILE_NAME_SIZE]) { return dos_truename(name, out); }

const char* chosen_check_file() { return check_file_name[0] ? check_file_name : default_file; }

const char* choose_check_file(int16_t drive) {
    if (check_file_name[0]) return check_file_name;
    default_file[0] = drive_letter(drive);
    return default_file;
}
