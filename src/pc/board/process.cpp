// SPDX-License-Identifier: MIT
#include "pc/board/process.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "pc/common/reasons.h"
#include "pc/common/report.h"
#include "pc/host/console.h"
#include "pc/host/terminal.h"
#include "pc/settings/config.h"
#include "platform/dos.h"

namespace {

// Drive Z: serves the program's file under its 8.3 name.
std::string dos_program_path(const pc::Config& config) {
    if (config.self) return *config.self;
    return "Z:\\" + config.exe_dos_name;
}

}   // namespace

int pc::refuse_setting(const std::string& line) {
    pc::report(line);
    return 1;
}

std::optional<std::string> pc::boot_from_environment(int argc, char** argv, char** envp,
                                                     const MachineOptions& options) {
    pc::set_up_streams();
    pc::Config config;
    if (auto error = pc::parse_config(envp, argc > 0 ? argv[0] : "korvelt", config)) return error;
    if (argc > 1) config.operation = argv[1];
    return pc::boot_machine(config, options);
}

// What failed while the machine booted (a partition table it could not
// read) is said at start, not before the program's first message.
void pc::start_program() {
    machine().starting = true;
    reasons().forget();
}

void pc::run_dos_program(DosProgram program, int argc, char** argv) {
    start_program();
    std::vector<std::string> args{dos_program_path(machine().config)};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> dos_argv;
    for (auto& arg : args) dos_argv.push_back(arg.data());
    dos_argv.push_back(nullptr);

    pc::quiet_terminal();
    int status = program((int)args.size(), dos_argv.data());
    dos_exit((uint8_t)status);
}
