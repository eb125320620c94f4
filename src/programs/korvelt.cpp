// SPDX-License-Identifier: MIT
// The korvelt executable: the DOS program on the machine the environment
// describes. --version and --help, alone, are the host's own; every other
// command line is the DOS program's.
#include <string.h>

#include "frame/frame.h"
#include "pc/board/process.h"
#include "pc/host/console.h"
#include "pc/settings/config.h"
#include "platform/console.h"
#include "platform/program.h"

namespace {

int host_option(const char* option) {
    pc::set_up_streams();
    if (strcmp(option, "--version") == 0) {
        con_printf(CON_OUT, "korvelt %s\nVersion:  %s.\n", KORVELT_VERSION, version_text);
    } else {
        usage();
        con_printf(CON_OUT, "\n%s", pc::settings_summary().c_str());
    }
    return pc::close_streams() ? 0 : 1;
}

}   // namespace

int main(int argc, char** argv, char** envp) {
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "--help") == 0))
        return host_option(argv[1]);
    if (auto error = pc::boot_from_environment(argc, argv, envp)) return pc::refuse_setting(*error);
    pc::run_dos_program(korvelt::main, argc, argv);
}
