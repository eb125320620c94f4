// SPDX-License-Identifier: MIT
// The argument and environment vectors of a korvelt run, in the form that
// execve and posix_spawn take, for tests that start the binary themselves.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

namespace test {

class ExecArgs {
public:
    // The program under test (run_program.h) with these arguments; the
    // environment holds only `env`.
    ExecArgs(const std::vector<std::string>& args, const Env& env);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;
    const char* path() const { return argv_[0]; }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

}   // namespace test
