// SPDX-License-Identifier: MIT
#include "pc/cpu/trace.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pc/common/reasons.h"
#include "pc/cpu/ivt.h"

namespace pc {

namespace {

constexpr const char* PROGRAM = "program";
constexpr int PIPE_PATIENCE_MS = 3000;

// Each request is also where a failure's reason is held for the program.
void request(const char* caller, bool passed_on, int n, int_vector handler, cpu_regs& r) {
    reasons().begin();
    Trace& t = trace();
    if (!t.on()) {
        handler.fn(r);
    } else {
        size_t entry = t.enter(caller, passed_on, n, handler, r);
        handler.fn(r);
        t.leave(entry, r);
    }
    reasons().end(r.carry);
}

std::string registers(const cpu_regs& r) {
    char text[64];
    snprintf(text, sizeof text, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X", r.ax, r.bx, r.cx, r.dx,
             r.si, r.di);
    return text;
}

// Carry and zero as DEBUG shows them.
std::string flags(const cpu_regs& r) { return std::string(r.carry ? "CY" : "NC") + (r.zero ? " ZR" : " NZ"); }

}   // namespace

void cpu_int_from(const char* caller, uint8_t n, cpu_regs& r) { request(caller, false, n, ivt().get(n), r); }

void pass_on(int_vector saved, cpu_regs& r) { request(nullptr, true, -1, saved, r); }

void cpu_int_to(const char* caller, uint8_t n, int_vector handler, cpu_regs& r) {
    request(caller, false, n, handler, r);
}

Trace::~Trace() { stop(); }

void Trace::start(std::shared_ptr<UniqueFd> file, TraceDetails details) {
    stop();
    file_ = std::move(file);
    details_ = std::move(details);
}

void Trace::stop() {
    if (on()) flush();
    file_.reset();
    details_ = nullptr;
    pending_.clear();
    running_.clear();
}

size_t Trace::enter(const char* caller, bool passed_on, int n, int_vector handler, const cpu_regs& in) {
    const Entry* inner = running_.empty() ? nullptr : &pending_[running_.back()];
    Entry e;
    e.depth = running_.size() + 1;
    e.n = n >= 0 ? uint8_t(n) : inner ? inner->n : 0;
    e.caller = caller ? caller : inner ? inner->handler : PROGRAM;
    e.handler = handler.name ? handler.name : "";
    e.passed_on = passed_on;
    e.in = in;
    pending_.push_back(std::move(e));
    running_.push_back(pending_.size() - 1);
    return pending_.size() - 1;
}

void Trace::leave(size_t entry, const cpu_regs& out) {
    if (!on()) return;
    Entry& e = pending_[entry];
    e.out = out;
    e.returned = true;
    if (details_) e.detail = details_(e.n, e.in, out);
    running_.pop_back();
    if (running_.empty()) flush();
}

std::string Trace::line(const Entry& e) const {
    char head[32];
    snprintf(head, sizeof head, "%zu INT %02Xh ", e.depth, e.n);
    std::string text = head + registers(e.in) + " -> ";
    if (e.returned) {
        text += flags(e.out) + " " + registers(e.out);
    } else {
        // As wide as flags and registers, so that the names stay in line.
        std::string gone = "does not return";
        text += gone + std::string(flags(e.in).size() + 1 + registers(e.in).size() - gone.size(), ' ');
    }
    text += (e.passed_on ? " passed on by \"" : " from \"") + e.caller + "\" to \"" + e.handler + "\"";
    if (!e.detail.empty()) text += ": " + e.detail;
    return text + "\n";
}

void Trace::flush() {
    std::string text;
    for (const Entry& e : pending_) text += line(e);
    pending_.clear();
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(file_->get(), at, left);
        if (n < 0 && errno == EINTR) continue;
        // A pipe is written without blocking: a reader that has stopped
        // reading is waited for a while, never for ever.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{file_->get(), POLLOUT, 0};
            if (::poll(&p, 1, PIPE_PATIENCE_MS) > 0) continue;
            errno = EAGAIN;
        }
        if (n <= 0) {
            // The run goes on without its trace; it says so once.
            fprintf(stderr, "korvelt: KORVELT_TRACE: cannot write: %s\n", strerror(n < 0 ? errno : EIO));
            file_.reset();
            running_.clear();
            return;
        }
        at += n;
        left -= size_t(n);
    }
}

Trace& trace() {
    static Trace t;
    return t;
}

}   // namespace pc
