// SPDX-License-Identifier: MIT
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

// The program under test: korvelt, or korvelt-faults when the environment
// names faults; in a test run with KORVELT_TEST_PROGRAM=com, KORVELT.COM
// on the x86 emulator runner korvelt-x86, faults and all.
bool testing_com();
// Its command line before the arguments; the first word is the executable.
std::vector<std::string> program_command(const Env& env);

// KORVELT.COM on the runner, whichever program the test runs against, for
// tests that run both; available where both are built.
bool dos_build_available();
RunResult run_dos_build(const std::vector<std::string>& args, const Env& env, const std::string& input = {});

// For tests of what only the Linux build has (the host terminal, signals,
// the trace file): skips the test when it runs against KORVELT.COM.
#define LINUX_BUILD_ONLY(why) \
    if (::test::testing_com()) GTEST_SKIP() << "Linux build only: " << (why)

// The binary with these arguments (argv[0] is supplied).
RunResult run_program(const std::vector<std::string>& args, const Env& env, const std::string& input = {},
                      std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT);

// A run otherwise than run_program makes it. The streams go to a file
// opened for writing (such as "/dev/full") instead of the pipes that are
// read, or, with `err_to_out`, the error stream into standard output's pipe
// as 2>&1 puts it; `program` is another copy of the binary to run.
struct RunOptions {
    std::string out_file, err_file;
    bool err_to_out = false;
    std::string program;
};

RunResult run_with(const std::vector<std::string>& args, const Env& env, const std::string& input,
                   const RunOptions& options, std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT);

// korvelt-inspect with these arguments, nothing on standard input.
RunResult run_inspect(const std::vector<std::string>& args, const Env& env,
                      std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT);

// Any binary of the build, run as run_program runs korvelt.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                     const std::string& input = {}, std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT);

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
RunResult run_binary_on_pty(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                            const std::vector<PtyStep>& steps,
                            std::chrono::milliseconds timeout = DEFAULT_RUN_TIMEOUT, bool echo = true,
                            bool errors_on_terminal = false);

}   // namespace test
