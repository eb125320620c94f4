// SPDX-License-Identifier: MIT
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    std::vector<std::string> argv;
    std::vector<std::string> envp;
};

const std::vector<std::string> DOS_BUILD_COMMAND = {KORVELT_X86_BINARY, KORVELT_COM_FILE};

Child command_child(const std::vector<std::string>& command, const std::vector<std::string>& args,
                    const Env& env) {
    Child c;
    c.argv = command;
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : env) c.envp.push_back(name + "=" + value);
    return c;
}

Child child_of(const std::vector<std::string>& args, const Env& env, bool dos_build = false) {
    return command_child(dos_build ? DOS_BUILD_COMMAND : program_command(env), args, env);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(std::vector<char*>& argv, std::vector<char*>& envp) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file (or EIO, a pty whose other side closed).
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

int wait_status(pid_t pid, bool kill_first) {
    if (kill_first) kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

void report_timeout(const RunResult& r, const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "korvelt" << line << " did not end in time and was killed\nstdout: " << r.out
                  << "\nstderr: " << r.err;
}

// Reads both streams into r until they close or the time is up. `between`
// runs after each wait; while *writer is not -1, a wait also ends when it
// can be written.
void pump(int out_fd, int err_fd, RunResult& r, std::chrono::milliseconds timeout, const int* writer,
          const std::function<void()>& between) {
    bool out_open = true, err_open = true;
    const auto deadline = Clock::now() + timeout;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            r.timed_out = true;
            return;
        }
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_fd, POLLIN, 0};
        if (err_open) fds[n++] = {err_fd, POLLIN, 0};
        if (writer && *writer >= 0) fds[n++] = {*writer, POLLOUT, 0};
        if (poll(fds, (nfds_t)n, (int)std::min<long long>(left, 200)) < 0 && errno != EINTR) return;
        if (out_open) out_open = drain(out_fd, r.out);
        if (err_open) err_open = drain(err_fd, r.err);
        between();
    }
}

RunResult run_child(Child c, const std::vector<std::string>& args, const std::string& input,
                    const RunOptions& options, std::chrono::milliseconds timeout) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv = pointers(c.argv), envp = pointers(c.envp);

    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return {};
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (auto [path, fd] :
             {std::pair{options.out_file.c_str(), 1}, std::pair{options.err_file.c_str(), 2}}) {
            if (!*path) continue;
            int file = open(path, O_WRONLY);
            if (file < 0) _exit(126);
            dup2(file, fd);
            close(file);
        }
        if (options.err_to_out) dup2(1, 2);
        exec_child(argv, envp);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int to_child = in[1];
    set_nonblocking(to_child);
    set_nonblocking(out[0]);
    set_nonblocking(err[0]);
    size_t written = 0;
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }

    RunResult r;
    pump(out[0], err[0], r, timeout, &to_child, [&] {
        if (to_child < 0) return;
        ssize_t w = write(to_child, input.data() + written, input.size() - written);
        if (w > 0) written += (size_t)w;
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
            close(to_child);
            to_child = -1;
        }
    });
    if (to_child >= 0) close(to_child);
    close(out[0]);
    close(err[0]);
    r.status = wait_status(pid, r.timed_out);
    if (r.timed_out) report_timeout(r, args);
    return r;
}

}   // namespace

bool testing_com() {
    const char* program = getenv("KORVELT_TEST_PROGRAM");
    return program && std::string(program) == "com";
}

// Faults are injected only by the test-only builds of the program.
std::vector<std::string> program_command(const Env& env) {
    if (testing_com()) return DOS_BUILD_COMMAND;
    return {env.count("KORVELT_FAULTS") ? KORVELT_FAULTS_BINARY : KORVELT_BINARY};
}

bool dos_build_available() { return KORVELT_COM_FILE[0] != '\0'; }

RunResult run_dos_build(const std::vector<std::string>& args, const Env& env, const std::string& input) {
    return run_child(child_of(args, env, true), args, input, RunOptions{}, DEFAULT_RUN_TIMEOUT);
}

RunResult run_program(const std::vector<std::string>& args, const Env& env, const std::string& input,
                      std::chrono::milliseconds timeout) {
    return run_child(child_of(args, env), args, input, RunOptions{}, timeout);
}

RunResult run_inspect(const std::vector<std::string>& args, const Env& env,
                      std::chrono::milliseconds timeout) {
    return run_binary(KORVELT_INSPECT_BINARY, args, env, {}, timeout);
}

RunResult run_binary(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                     const std::string& input, std::chrono::milliseconds timeout) {
    return run_child(command_child({binary}, args, env), args, input, RunOptions{}, timeout);
}

RunResult run_with(const std::vector<std::string>& args, const Env& env, const std::string& input,
                   const RunOptions& options, std::chrono::milliseconds timeout) {
    Child c = child_of(args, env);
    if (!options.program.empty()) c.argv[0] = options.program;
    return run_child(c, args, input, options, timeout);
}

namespace {

RunResult run_child_on_pty(Child c, const std::vector<std::string>& args, const std::vector<PtyStep>& steps,
                           std::chrono::milliseconds timeout, bool echo, bool errors_on_terminal) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv = pointers(c.argv), envp = pointers(c.envp);

    // The terminal's usual settings, except that output bytes pass as written.
    termios settings{};
    {
        int m, s;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return {};
        }
        tcgetattr(s, &settings);
        close(m);
        close(s);
    }
    settings.c_oflag &= ~(tcflag_t)(ONLCR | OCRNL);
    if (!echo) settings.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);

    int err[2];
    if (pipe(err)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &settings, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return {};
    }
    if (pid == 0) {
        if (!errors_on_terminal) dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        exec_child(argv, envp);
    }
    close(err[1]);
    set_nonblocking(master);
    set_nonblocking(err[0]);

    RunResult r;
    size_t step = 0, seen_out = 0, seen_err = 0;
    pump(master, err[0], r, timeout, nullptr, [&] {
        while (step < steps.size()) {
            const std::string& text = steps[step].on_error_stream ? r.err : r.out;
            size_t& seen = steps[step].on_error_stream ? seen_err : seen_out;
            size_t at = text.find(steps[step].wait_for, seen);
            if (at == std::string::npos) return;
            seen = at + steps[step].wait_for.size();
            const std::string& keys = steps[step].type;
            if (write(master, keys.data(), keys.size()) != (ssize_t)keys.size())
                ADD_FAILURE() << "could not type on the terminal";
            ++step;
        }
    });
    close(master);
    close(err[0]);
    r.status = wait_status(pid, r.timed_out);
    if (r.timed_out) report_timeout(r, args);
    return r;
}

}   // namespace

RunResult run_on_pty(const std::vector<std::string>& args, const Env& env, const std::vector<PtyStep>& steps,
                     std::chrono::milliseconds timeout, bool echo, bool errors_on_terminal) {
    return run_child_on_pty(child_of(args, env), args, steps, timeout, echo, errors_on_terminal);
}

RunResult run_binary_on_pty(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                            const std::vector<PtyStep>& steps, std::chrono::milliseconds timeout, bool echo,
                            bool errors_on_terminal) {
    return run_child_on_pty(command_child({binary}, args, env), args, steps, timeout, echo,
                            errors_on_terminal);
}

}   // namespace test
