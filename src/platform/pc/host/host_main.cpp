// The korvelt executable: the DOS program on the machine the environment
// describes.
#include "platform/pc/process.h"
#include "platform/program.h"

int main(int argc, char** argv, char** envp) {
    if (auto error = pc::boot_from_environment(argc, argv, envp)) return pc::refuse_setting(*error);
    pc::run_dos_program(korvelt::main, argc, argv);
}
