// The process: builds the machine from the environment, then runs the DOS
// program on it.
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/pc/host/config.h"
#include "platform/pc/machine.h"
#include "platform/pc/host/terminal.h"
#include "platform/program.h"

namespace {

int refuse(const std::string& line) {
    fprintf(stderr, "korvelt: %s\n", line.c_str());
    return 1;
}

std::string dos_program_path(const pc::Config& config) {
    if (config.self) return *config.self;
    std::string path = "Z:\\";
    for (char c : config.exe_name) path += (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    return path;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    pc::set_up_streams();
    pc::Config config;
    if (auto error = pc::parse_config(envp, argc > 0 ? argv[0] : "korvelt", config))
        return refuse(*error);
    if (auto error = pc::boot_machine(config)) return refuse(*error);

    std::vector<std::string> args{dos_program_path(config)};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> dos_argv;
    for (auto& arg : args) dos_argv.push_back(arg.data());
    dos_argv.push_back(nullptr);

    pc::quiet_terminal();
    int status = korvelt::main((int)args.size(), dos_argv.data());
    dos_exit((uint8_t)status);
}
