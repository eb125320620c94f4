// SPDX-License-Identifier: MIT
// The process around the DOS program: the machine built from the
// environment, then the program run on it with its DOS command line.
#pragma once

#include <optional>
#include <string>

#include "pc/board/machine.h"

namespace pc {

// Sets up the standard streams and builds the machine the environment
// describes. On a malformed setting, the line to report.
std::optional<std::string> boot_from_environment(int argc, char** argv, char** envp,
                                                 const MachineOptions& options = {});

// A program starts on the machine: at its first request for a disk, the
// machine says what it booted (machine_warnings), or, without a disk,
// refuses it as a malformed setting.
void start_program();

// The entry of a DOS program: argv[0] its path as DOS reports it.
using DosProgram = int (*)(int argc, char** argv);

// Runs the program on the booted machine with the process's arguments
// after argv[0]; its end is the process exit.
[[noreturn]] void run_dos_program(DosProgram program, int argc, char** argv);

// A setting's line on the error stream, as the process reports it: status 1.
int refuse_setting(const std::string& line);

}   // namespace pc
