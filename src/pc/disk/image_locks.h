// SPDX-License-Identifier: MIT
// The locks that keep two processes from interleaving their changes to
// one image file: a flock between KORVELT runs, and QEMU's own byte locks,
// taken as QEMU takes them, so that QEMU and KORVELT each see the other.
#pragma once

#include <chrono>

namespace pc {

// A reader needs consistent reads, a writer writes too; neither lets anyone
// else write or resize the image meanwhile. False when a QEMU process holds
// what that rules out; then nothing is held.
bool take_qemu_locks(int fd, bool writing);
void release_qemu_locks(int fd);

// flock without blocking (LOCK_SH or LOCK_EX), and QEMU's locks, tried
// again until `wait` has passed: a lock that another run or a QEMU process
// holds is reported, never waited on forever. False with errno EWOULDBLOCK
// when the time ran out.
bool lock_within(int fd, int operation, std::chrono::milliseconds wait);

}   // namespace pc
