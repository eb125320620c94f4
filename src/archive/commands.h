// SPDX-License-Identifier: MIT
// The commands of korvelt-archive. Each returns the exit status; a Stop
// (catalogue.h) is what ends one before it could do its work (status 2).
#pragma once

#include <string>
#include <vector>

namespace archive {

struct Arguments {
    std::string command;                 // record, check, list, summary
    unsigned jobs = 0;                   // -j N; 0: one a processor
    bool resume = false;                 // record --resume
    std::string resume_file;             // check --resume FILE
    std::vector<std::string> from;       // --from FILE, one path a line
    bool null = false;                   // list -0
    std::vector<std::string> operands;   // the catalogue, then images or directories; summary's files
    char** envp = nullptr;
};

int run_record(const Arguments& a);
int run_check(const Arguments& a);
int run_list(const Arguments& a);
int run_summary(const Arguments& a);

}   // namespace archive
