// SPDX-License-Identifier: MIT
// An NBD server that misbehaves on purpose, for what a run keeps when a
// write may or may not have reached the disk: it serves one file over a
// Unix socket, in a process of its own, until the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace test {

class HostileNbd {
public:
    enum class Fault {
        none,               // an honest server
        fail_flush,         // a write is applied, the flush after it fails
        hang_up_on_write,   // a write is applied, and the connection dropped before its reply
        no_flush,           // the export does not offer a flush at all
        hang_up_on_read,    // the connection dropped at the first read that reaches byte `at`
    };
    HostileNbd(const std::string& socket, const std::string& file, Fault fault, uint64_t at = 0);
    ~HostileNbd();
    HostileNbd(const HostileNbd&) = delete;
    HostileNbd& operator=(const HostileNbd&) = delete;
    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

}   // namespace test
