// SPDX-License-Identifier: MIT
// Interrupt requests with the trace of them (KORVELT_TRACE): one line for
// every request made through the vector table and for every request a hook
// passes on. A line is written once the outermost request has returned, so
// that the requests made on its behalf follow it, one level deeper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/common/unique_fd.h"
#include "platform/regs.h"

namespace pc {

// The INT instruction. `caller` names the part of the machine that issues
// it; without one the caller is the code running: the handler of the
// innermost request, or the program.
void cpu_int_from(const char* caller, uint8_t n, cpu_regs& r);
// A handler calling the one it saved from its slot: the request passed on.
void pass_on(int_vector saved, cpu_regs& r);
// A request that reaches its handler without the table, as a stub that
// knows its service does.
void cpu_int_to(const char* caller, uint8_t n, int_vector handler, cpu_regs& r);

// What a line adds after the registers, such as the sectors a disk
// request reaches; empty for nothing.
using TraceDetails = std::function<std::string(uint8_t n, const cpu_regs& in, const cpu_regs& out)>;

class Trace {
public:
    ~Trace();
    void start(std::shared_ptr<UniqueFd> file, TraceDetails details);
    // Writes what is pending, requests that never returned marked so.
    void stop();
    bool on() const { return file_ != nullptr; }

    // The request's entry; `n` below 0 is the interrupt the innermost
    // request is for.
    size_t enter(const char* caller, bool passed_on, int n, int_vector handler, const cpu_regs& in);
    void leave(size_t entry, const cpu_regs& out);

private:
    struct Entry {
        size_t depth = 0;
        uint8_t n = 0;
        std::string caller;
        std::string handler;
        bool passed_on = false;
        cpu_regs in{};
        cpu_regs out{};
        bool returned = false;
        std::string detail;
    };
    std::string line(const Entry& e) const;
    void flush();

    std::shared_ptr<UniqueFd> file_;
    TraceDetails details_;
    std::vector<Entry> pending_;    // in the order the requests were made
    std::vector<size_t> running_;   // entries of the requests not yet returned
};

// The machine's one trace, off until started.
Trace& trace();

}   // namespace pc
