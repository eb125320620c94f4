// SPDX-License-Identifier: MIT
#include "archive/jobs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/catalogue.h"

namespace archive {

namespace {

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int memory_file(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw Stop(std::string("cannot make a memory file: ") + std::strerror(errno));
    return fd;
}

std::string contents(int fd) {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, size_t(n));
        at += n;
    }
}

}   // namespace

unsigned processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

Jobs::Jobs(unsigned at_once, size_t total)
    : at_once_(at_once ? at_once : 1), total_(total), progress_(isatty(STDERR_FILENO)), started_(seconds()) {}

Jobs::~Jobs() {
    // A Stop on the way out: what runs still is ended with this process.
    for (const auto& [pid, r] : running_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(r.result);
        ::close(r.output);
    }
}

void Jobs::start(std::function<void(int result)> work, std::function<void(const JobEnd&)> done) {
    while (running_.size() >= at_once_) reap_one();
    const int result = memory_file("result"), output = memory_file("output");
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(result);
        ::close(output);
        throw Stop(std::string("cannot start a process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        work(result);
        ::_exit(127);
    }
    running_[pid] = {result, output, std::move(done)};
}

void Jobs::skipped() {
    ++finished_;
    draw(false);
}

void Jobs::reap_one() {
    int status = 0;
    pid_t pid;
    do pid = ::waitpid(-1, &status, 0);
    while (pid < 0 && errno == EINTR);
    auto it = running_.find(pid);
    if (it == running_.end()) return;
    JobEnd end;
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    end.result = contents(it->second.result);
    end.output = contents(it->second.output);
    ::close(it->second.result);
    ::close(it->second.output);
    auto done = std::move(it->second.done);
    running_.erase(it);
    ++finished_;
    if (progress_) fprintf(stderr, "\r%70s\r", "");
    done(end);
    fflush(stdout);
    draw(false);
}

void Jobs::finish() {
    while (!running_.empty()) reap_one();
    draw(true);
}

void Jobs::draw(bool last) {
    if (!progress_) return;
    if (last) {
        fprintf(stderr, "\r%70s\r", "");
        return;
    }
    const size_t all = total_ ? total_ : 1;
    const size_t width = 30, filled = finished_ * width / all;
    const double elapsed = seconds() - started_;
    std::string bar(filled, '#');
    bar.resize(width, ' ');
    fprintf(stderr, "\r[%s] %zu/%zu images  %.1f/s ", bar.c_str(), finished_, total_,
            elapsed > 0 ? double(finished_) / elapsed : 0.0);
    fflush(stderr);
}

}   // namespace archive
