// SPDX-License-Identifier: MIT
// An image file in memory, named by a path the machine can open, for the
// harnesses that boot a machine from their input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pc_constants.h"

namespace fuzz {

struct MemoryImage {
    int fd = -1;
    std::string path;

    explicit MemoryImage(const char* name) {
        fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void clear(uint32_t sectors) {
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(sectors) * SECTOR_SIZE) != 0) abort();
    }
    void put(uint32_t lba, const uint8_t* sector) {
        if (pwrite(fd, sector, SECTOR_SIZE, off_t(lba) * SECTOR_SIZE) != ssize_t(SECTOR_SIZE)) abort();
    }
};

}   // namespace fuzz
