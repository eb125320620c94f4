// SPDX-License-Identifier: MIT
// The entry point: start-up checks, the command line and the dispatch.
#include <string.h>

#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "platform/program.h"

static void run_emergency(char) { do_emergency(); }
static void run_install(char) { do_install(); }
static void run_test(char mode) { do_test(mode); }
static void run_repair(char) { do_repair(); }

struct operation {
    char letter;
    void (*run)(char mode);
};

static const operation operations[] = {
    {'e', run_emergency}, {'i', run_install}, {'q', run_test}, {'r', run_repair}, {'t', run_test},
};

static int is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

namespace korvelt {

int main(int argc, char** argv) {
    running_dos = dos_version();
    if (running_dos_major() < 3) {
        con_write(CON_ERR, "This program requires DOS version 3 or higher.\n");
        dos_exit(1);
    }

    if (argc < 2 || argc > 4 || strlen(argv[1]) != 2 || (argv[1][0] != '-' && argv[1][0] != '/')) {
        usage();
        dos_exit(1);
    }

    work_buf = (uint8_t*)dos_alloc(WORK_BUF_SIZE);
    if (!work_buf) {
        con_write(CON_ERR, "Out of memory.\n");
        dos_exit(1);
    }

    saved_dta = dos_get_dta();

    for (char* p = argv[0]; *p; ++p) *p = to_upper(*p);
    program_name = argv[0];

    // The drive argument is looked at before the file argument and before
    // the option letter.
    if (argc == 4) {
        if (!is_letter(argv[3][0])) {
            usage();
            quit(1);
        }
        target_drive = (int16_t)(to_upper(argv[3][0]) - 'A');
    }

    if (argc >= 3) {
        char expanded[FILE_NAME_SIZE] = {0};
        if (full_path(argv[2], expanded) != 0) {
            usage();
            quit(1);
        }
        memcpy(check_file_name, expanded, FILE_NAME_SIZE);
        check_file_name[FILE_NAME_SIZE - 1] = '\0';
    }

    char letter = to_lower(argv[1][1]);
    const operation* chosen = 0;
    for (const operation& op : operations)
        if (op.letter == letter) chosen = &op;
    if (chosen)
        chosen->run(letter);
    else
        usage();

    quit(0);
}

}   // namespace korvelt
