// Faults injected at the disk boundary, so that retries, bad tracks, failed
// writes and a crash in the middle of a write can be tested instead of
// assumed. Set from KORVELT_FAULTS (tests only) or directly by unit tests.
//
//   read:DRIVE:N[@LBA]:STATUS[:always]    DRIVE and STATUS in hex, N and LBA
//   write:DRIVE:N[@LBA]:STATUS[:always]   decimal; items separated by ';'
//   kill-after-write:N
//   alloc
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pc {

enum class DiskOp : uint8_t { read, write };

// The Nth request of one kind on one drive (counting only requests that
// cover `lba`, when given) fails with `status`; with `always`, every later
// matching request fails too.
struct FaultRule {
    DiskOp op = DiskOp::read;
    uint8_t drive = 0;
    uint32_t nth = 1;
    std::optional<uint32_t> lba;
    uint8_t status = 0;
    bool always = false;
};

class Faults {
public:
    // Adds the items of a KORVELT_FAULTS value. On a malformed item nothing
    // is added and the line to report is returned.
    std::optional<std::string> parse(const std::string& value);

    void add(const FaultRule& rule);
    void kill_after_write(uint32_t n);
    void fail_allocations();

    // Called for every read or write request that reaches a disk, sectors
    // lba .. lba + count - 1: the status to fail it with, 0 for none.
    uint8_t on_disk_request(DiskOp op, uint8_t drive, uint32_t lba, uint32_t count);
    // Called after every image write request that succeeded.
    void after_image_write();
    bool fail_alloc() const;

    // How long a disk image lock is waited for before the request fails
    // with 80h; tests shorten it to reach the timeout quickly.
    std::chrono::milliseconds lock_wait() const;
    void set_lock_wait(std::chrono::milliseconds wait);

    // Back to no faults and the default lock wait.
    void clear();

private:
    struct Rule {
        FaultRule rule;
        uint32_t seen = 0;
    };
    std::vector<Rule> rules_;
    std::optional<uint32_t> kill_after_;
    uint32_t writes_ = 0;
    bool fail_alloc_ = false;
    std::chrono::milliseconds lock_wait_ = default_lock_wait;

    static constexpr std::chrono::milliseconds default_lock_wait{5000};
};

Faults& faults();

}  // namespace pc
