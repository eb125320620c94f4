// SPDX-License-Identifier: MIT
// Images worked on side by side, each in a process of its own: the
// emulated PC is one machine a process, and an image's work may end the
// process as korvelt ends. What a process writes is collected in memory
// files, read once it has ended; a process ends with this one, however
// this one ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace archive {

struct JobEnd {
    int status = -1;      // its exit status; 128 + the signal that killed it
    std::string result;   // what it wrote to its result descriptor
    std::string output;   // its standard output and error stream
};

class Jobs {
public:
    // At most `at_once` processes; `total` of them in all, for the progress
    // bar, which is drawn on the error stream when that is a terminal.
    Jobs(unsigned at_once, size_t total);
    ~Jobs();

    // Runs `work` in a new process, once fewer than `at_once` run; `done`
    // runs here once it has ended. `work` must end the process.
    void start(std::function<void(int result)> work, std::function<void(const JobEnd&)> done);
    // Counts one image done without a process (on the progress bar).
    void skipped();
    // Waits for every process started.
    void finish();

private:
    struct Running {
        int result, output;
        std::function<void(const JobEnd&)> done;
    };
    void reap_one();
    void draw(bool last);

    unsigned at_once_;
    size_t total_, finished_ = 0;
    std::map<pid_t, Running> running_;
    bool progress_;
    double started_;
};

// The processors this process may run on.
unsigned processors();

}   // namespace archive
