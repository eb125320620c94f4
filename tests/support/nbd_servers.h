// SPDX-License-Identifier: MIT
// NBD servers no one here wrote, run for a test: nbdkit and qemu-nbd on a
// Unix socket in a directory of the test's, ended with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/images.h"

namespace test {

// Skips the test unless qemu-utils, nbdkit and libnbd-bin are installed.
#define REQUIRE_NBD_TOOLS() REQUIRE_TOOLS("qemu-img", "qemu-nbd", "qemu-io", "nbdkit", "nbdinfo", "nbdcopy")

// A program run in the background until the object goes (SIGTERM, then
// reaped). Its standard output and error stream go to /dev/null.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& argv);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Whether it has ended (then it is reaped, and never signalled).
    bool ended();

private:
    pid_t pid_ = -1;
};

// A server that writes `pid_file` once it takes connections: nbdkit -P,
// qemu-nbd --pid-file. Throws when it has not in ten seconds.
class ReadyServer {
public:
    ReadyServer(const std::vector<std::string>& argv, const std::string& pid_file);
    pid_t pid() const { return process_.pid(); }

private:
    ServerProcess process_;
};

// nbdkit serving `plugin_args` on `socket`: a URI for it.
class Nbdkit {
public:
    Nbdkit(const std::string& socket, const std::vector<std::string>& plugin_args);
    std::string uri(const std::string& export_name = "") const;

private:
    std::string socket_;
    ReadyServer server_;
};

bool wait_for_path(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(10));
bool process_gone(pid_t pid);
// Bytes no two runs of a test share by accident.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed);
// qemu-img's virtual size of an image in that format.
uint64_t virtual_size(const std::string& image, const std::string& format);

}   // namespace test
