// Runs the real korvelt binary as a user would: a clean environment with
// only the given variables, the given bytes on standard input, and standard
// output, the error stream and the exit status captured exactly. A run that
// does not end in time is killed and fails the test.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test {

using Env = std::map<std::string, std::string>;

struct RunResult {
    int status = -1;   // exit status; 128 + signal when killed by one
    std::string out;
    std::string err;
    bool timed_out = false;
};

constexpr std::chrono::milliseconds DEFAULT_RUN_TIMEOUT{60000};

// The binary with these arguments (argv[0] is supplied).
RunResult run_program(const std::vector<std::string>& args, const Env& env, const std::string& input = {},
                      std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT);

// Keys typed on a terminal once some output has appeared.
struct PtyStep {
    std::string wait_for;           // text that appeared since the previous step
    std::string type;               // bytes typed then
    bool on_error_stream = false;   // wait_for is looked for there, not on standard output
};

// The binary with standard input and output on a terminal (a pty whose
// output is not translated, so bytes stay as written) and the error stream
// on a pipe. Each step waits for its text, then types its keys. Without
// `echo`, the terminal starts with echo off, as after "stty -echo": keys
// typed while the program is not reading them then leave no trace either.
// With `errors_on_terminal` the error stream is the terminal too, and both
// streams arrive in `out`.
RunResult run_on_pty(const std::vector<std::string>& args, const Env& env, const std::vector<PtyStep>& steps,
                     std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT, bool echo = true,
                     bool errors_on_terminal = false);

}   // namespace test
