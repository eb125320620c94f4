// SPDX-License-Identifier: MIT
#include "support/nbd_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace test {

ServerProcess::ServerProcess(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

bool ServerProcess::ended() {
    int status;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
}

ServerProcess::~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

const std::vector<std::string>& after_removing(const std::string& pid_file,
                                               const std::vector<std::string>& argv) {
    ::unlink(pid_file.c_str());
    return argv;
}

}   // namespace

ReadyServer::ReadyServer(const std::vector<std::string>& argv, const std::string& pid_file)
    : process_(after_removing(pid_file, argv)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access(pid_file.c_str(), F_OK) != 0) {
        if (process_.ended()) throw std::runtime_error(argv.front() + " ended before it served");
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(argv.front() + " did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

std::vector<std::string> nbdkit_argv(const std::string& socket, const std::vector<std::string>& plugin_args) {
    std::vector<std::string> argv = {"nbdkit", "-f", "--exit-with-parent", "-U",
                                     socket,   "-P", socket + ".pid"};
    argv.insert(argv.end(), plugin_args.begin(), plugin_args.end());
    return argv;
}

}   // namespace

Nbdkit::Nbdkit(const std::string& socket, const std::vector<std::string>& plugin_args)
    : socket_(socket), server_(nbdkit_argv(socket, plugin_args), socket + ".pid") {}

std::string Nbdkit::uri(const std::string& export_name) const {
    return "nbd+unix:///" + export_name + "?socket=" + socket_;
}

bool wait_for_path(const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

uint64_t virtual_size(const std::string& image, const std::string& format) {
    std::string json = run_tool_ok({"qemu-img", "info", "-f", format, "--output=json", image});
    size_t at = json.find("\"virtual-size\": ");
    if (at == std::string::npos) throw std::runtime_error("qemu-img info gave no virtual size for " + image);
    return std::stoull(json.substr(at + 16));
}

}   // namespace test
