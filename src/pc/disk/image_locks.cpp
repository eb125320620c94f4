// SPDX-License-Identifier: MIT
#include "pc/disk/image_locks.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pc {

namespace {

// QEMU's locks on its images (its file-posix driver): a process that holds
// permission n on an image keeps an OFD read lock on byte 100 + n of it, and
// one that will not share permission n a lock on byte 200 + n; it opens an
// image only when no other process's lock stands against what it needs.
// KORVELT takes its locks the same way, so that each sees the other.
constexpr off_t QEMU_PERM_BYTES = 100, QEMU_UNSHARED_BYTES = 200;
constexpr off_t QEMU_CONSISTENT_READ = 0, QEMU_WRITE = 1, QEMU_RESIZE = 3;

struct flock byte_range(short type, off_t first, off_t length = 1) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = first;
    l.l_len = length;
    return l;
}

bool ofd_read_lock(int fd, off_t byte) {
    struct flock l = byte_range(F_RDLCK, byte);
    // A file system without OFD locks keeps none, for QEMU either.
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0 || (errno != EAGAIN && errno != EACCES);
}

bool locked_by_another(int fd, off_t byte) {
    struct flock l = byte_range(F_WRLCK, byte);
    return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

}   // namespace

void release_qemu_locks(int fd) {
    struct flock l =
        byte_range(F_UNLCK, QEMU_PERM_BYTES, QEMU_UNSHARED_BYTES + QEMU_RESIZE + 1 - QEMU_PERM_BYTES);
    ::fcntl(fd, F_OFD_SETLK, &l);
}

bool take_qemu_locks(int fd, bool writing) {
    const off_t needed[] = {QEMU_CONSISTENT_READ, QEMU_WRITE};
    const off_t unshared[] = {QEMU_WRITE, QEMU_RESIZE};
    const size_t needs = writing ? 2 : 1;
    bool free = true;
    for (size_t i = 0; i < needs; ++i) free = ofd_read_lock(fd, QEMU_PERM_BYTES + needed[i]) && free;
    for (off_t n : unshared) free = ofd_read_lock(fd, QEMU_UNSHARED_BYTES + n) && free;
    for (size_t i = 0; i < needs; ++i) free = free && !locked_by_another(fd, QEMU_UNSHARED_BYTES + needed[i]);
    for (off_t n : unshared) free = free && !locked_by_another(fd, QEMU_PERM_BYTES + n);
    if (!free) release_qemu_locks(fd);
    return free;
}

bool lock_within(int fd, int operation, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) {
            if (take_qemu_locks(fd, operation == LOCK_EX)) return true;
            errno = EWOULDBLOCK;
        } else if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

}   // namespace pc
