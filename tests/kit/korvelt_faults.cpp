// SPDX-License-Identifier: MIT
// korvelt-faults: the program as it ships, on a machine whose disks fail
// as KORVELT_FAULTS says, for the tests of every error path. Not installed.
//
//   read:DRIVE:N[@LBA]:STATUS[:always]    the Nth read of DRIVE (hex) fails
//   write:DRIVE:N[@LBA]:STATUS[:always]   with STATUS (hex); items with ';'
//   kill-after-write:N                    SIGKILL after the Nth disk write
//   kill-in-host-write:N                  SIGKILL after the Nth host-file write
//   alloc                                 DOS has no memory to give
#include <vector>

#include "kit/faults.h"
#include "pc/board/process.h"
#include "platform/program.h"

int main(int argc, char** argv, char** envp) {
    std::vector<char*> env;
    if (auto error = kit::take_fault_setting(envp, env)) return pc::refuse_setting(*error);
    if (auto error = pc::boot_from_environment(argc, argv, env.data(), kit::fault_options()))
        return pc::refuse_setting(*error);
    pc::run_dos_program(korvelt::main, argc, argv);
}
