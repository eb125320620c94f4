// SPDX-License-Identifier: MIT
#include "support/file_block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/pc_constants.h"

namespace test {
namespace {

bool transfer_all(int fd, uint64_t offset, uint8_t* read_to, const uint8_t* write_from, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = read_to ? pread(fd, read_to + done, bytes - done, off_t(offset + done))
                            : pwrite(fd, write_from + done, bytes - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}   // namespace

FileBlockDevice::FileBlockDevice(const std::string& path, uint64_t byte_offset, uint32_t sector_count)
    : offset_(byte_offset), sector_count_(sector_count) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    writable_ = fd_ >= 0;
    if (fd_ < 0) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
}

FileBlockDevice::~FileBlockDevice() { close(fd_); }

uint8_t FileBlockDevice::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    struct stat st {};
    uint64_t start = offset_ + uint64_t(lba) * 512, bytes = uint64_t(count) * 512;
    if (fstat(fd_, &st) != 0) return BIOS_BAD_SECTOR;
    if ((sector_count_ && uint64_t(lba) + count > sector_count_) || start + bytes > uint64_t(st.st_size))
        return BIOS_SECTOR_NOT_FOUND;
    return transfer_all(fd_, start, buffer, nullptr, bytes) ? 0 : BIOS_BAD_SECTOR;
}

uint8_t FileBlockDevice::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    struct stat st {};
    uint64_t start = offset_ + uint64_t(lba) * 512, bytes = uint64_t(count) * 512;
    if (!writable_) return BIOS_WRITE_PROTECTED;
    if (fstat(fd_, &st) != 0) return BIOS_WRITE_FAULT;
    if ((sector_count_ && uint64_t(lba) + count > sector_count_) || start + bytes > uint64_t(st.st_size))
        return BIOS_SECTOR_NOT_FOUND;
    return transfer_all(fd_, start, nullptr, buffer, bytes) ? 0 : BIOS_WRITE_FAULT;
}

uint8_t FaultyBlockDevice::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    if (read_rule_.hits(++reads_)) return read_rule_.status;
    if (bad_sector_ && bad_sector_->first >= lba && bad_sector_->first - lba < count)
        return bad_sector_->second;
    return inner_->read(lba, count, buffer);
}

uint8_t FaultyBlockDevice::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    requests_.push_back({false, lba, count});
    if (write_rule_.hits(++writes_)) return write_rule_.status;
    return inner_->write(lba, count, buffer);
}

uint8_t FaultyBlockDevice::flush() {
    requests_.push_back({true, 0, 0});
    if (flush_rule_.hits(++flushes_)) return flush_rule_.status;
    return inner_->flush();
}

}   // namespace test
