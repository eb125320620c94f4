// SPDX-License-Identifier: MIT
// Block devices for tests: a host image file read directly at a byte
// offset, and a wrapper that fails chosen requests of the device it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc/interfaces/block_device.h"

namespace test {

class FileBlockDevice : public pc::BlockDevice {
public:
    // `sector_count` 0: the volume's size is left to its BPB. A file that
    // cannot be opened for writing refuses writes with 03h, as a
    // write-protected disk does; a sector past the file's end is 04h.
    FileBlockDevice(const std::string& path, uint64_t byte_offset, uint32_t sector_count = 0);
    ~FileBlockDevice() override;
    FileBlockDevice(const FileBlockDevice&) = delete;
    FileBlockDevice& operator=(const FileBlockDevice&) = delete;

    uint32_t sector_count() const override { return sector_count_; }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;
    // Tests read the file back through the page cache: nothing to wait for.
    uint8_t flush() override { return 0; }

private:
    int fd_ = -1;
    bool writable_ = false;
    uint64_t offset_;
    uint32_t sector_count_;
};

// Passes requests on to `inner`, except that the `fail_at`th read, write or
// flush request (counted from 1, each kind apart) fails with `status`, and
// with `always` every later one of that kind too. Keeps the writes and
// flushes in the order they came.
class FaultyBlockDevice : public pc::BlockDevice {
public:
    struct Request {
        bool flush = false;
        uint32_t lba = 0, count = 0;   // of a write
    };
    explicit FaultyBlockDevice(std::unique_ptr<pc::BlockDevice> inner) : inner_(std::move(inner)) {}
    void fail_flush(unsigned fail_at, uint8_t status, bool always = false) {
        flush_rule_ = {fail_at, status, always};
    }
    const std::vector<Request>& requests() const { return requests_; }
    void fail_write(unsigned fail_at, uint8_t status, bool always = false) {
        write_rule_ = {fail_at, status, always};
    }
    void fail_read(unsigned fail_at, uint8_t status, bool always = false) {
        read_rule_ = {fail_at, status, always};
    }
    // Every read that covers sector `lba` fails from now on.
    void fail_reads_of(uint32_t lba, uint8_t status) { bad_sector_ = {lba, status}; }
    unsigned writes() const { return writes_; }
    unsigned reads() const { return reads_; }

    uint32_t sector_count() const override { return inner_->sector_count(); }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;
    uint8_t flush() override;

private:
    struct Rule {
        unsigned at = 0;   // 0: never
        uint8_t status = 0;
        bool always = false;
        bool hits(unsigned n) const { return at && (n == at || (always && n > at)); }
    };
    std::unique_ptr<pc::BlockDevice> inner_;
    Rule read_rule_, write_rule_, flush_rule_;
    std::optional<std::pair<uint32_t, uint8_t>> bad_sector_;
    unsigned reads_ = 0, writes_ = 0, flushes_ = 0;
    std::vector<Request> requests_;
};

}   // namespace test
