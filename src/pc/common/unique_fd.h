// SPDX-License-Identifier: MIT
// A host file descriptor that closes itself, and the opening of a host
// file that never waits.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pc {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opens `path` (relative to `dir`, or AT_FDCWD) without waiting: a FIFO or
// a device swapped in for a file would otherwise block the open until a
// writer came, for ever. A regular file gets back its blocking mode; what
// else it is, the caller asks the descriptor and refuses.
inline UniqueFd open_without_waiting(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(dir, path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    UniqueFd out(fd);
    struct stat st;
    if (out && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);   // the status flags it was opened with
    return out;
}

}   // namespace pc
