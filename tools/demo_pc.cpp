// SPDX-License-Identifier: MIT
// korvelt-demo-pc: builds the demo PC's disk images and makes the changes
// the demo shows KORVELT finding and repairing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "demo_pc.h"

namespace {

const char USAGE[] =
    "Usage: korvelt-demo-pc build DIR             writes DIR/hd0.img and DIR/fd0.img\n"
    "       korvelt-demo-pc infect IMAGE          simulated boot-sector virus in the MBR\n"
    "       korvelt-demo-pc delete IMAGE PATH     deletes a file as DOS does, e.g. \\KORVELT.DAT\n"
    "       korvelt-demo-pc damage-boot IMAGE     overwrites the start of the boot record\n";

int usage() {
    fputs(USAGE, stderr);
    return 2;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    std::string error;
    int status;
    if (command == "build" && argc == 3)
        status = demo::build(argv[2], error);
    else if (command == "infect" && argc == 3)
        status = demo::infect(argv[2], error);
    else if (command == "delete" && argc == 4)
        status = demo::delete_file(argv[2], argv[3], error);
    else if (command == "damage-boot" && argc == 3)
        status = demo::damage_boot(argv[2], error);
    else
        return usage();
    if (fflush(stdout) != 0 && status == 0) {
        error = std::string("standard output: ") + strerror(errno);
        status = 1;
    }
    if (status) fprintf(stderr, "korvelt-demo-pc: %s\n", error.c_str());
    return status;
}
