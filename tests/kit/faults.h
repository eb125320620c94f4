// SPDX-License-Identifier: MIT
// Faults injected at the disk boundary, so that retries, bad tracks, failed
// writes and a crash in the middle of a write can be tested instead of
// assumed. The rules sit in front of the BIOS in slot 13h, as a program
// would hook it: the shipped program has none of this. Set from KORVELT_FAULTS of the test-only
// program korvelt-faults, or directly by unit tests.
//
//   read:DRIVE:N[@LBA]:STATUS[:always]    DRIVE and STATUS in hex, N and LBA
//   write:DRIVE:N[@LBA]:STATUS[:always]   decimal; items separated by ';'
//   kill-after-write:N
//   kill-in-host-write:N                  after the Nth write to a host-drive file
//   alloc
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "pc/board/machine.h"
#include "pc/common/chs.h"
#include "platform/regs.h"

namespace kit {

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
    void kill_in_host_write(uint32_t n);
    void fail_allocations();

    // Called for every read or write request that reaches a disk, sectors
    // lba .. lba + count - 1: the status to fail it with, 0 for none.
    uint8_t on_disk_request(DiskOp op, uint8_t drive, uint32_t lba, uint32_t count);
    // Called after every image write request that succeeded.
    void after_image_write();
    // Called after every write to a file of a host-directory drive, before
    // the file is committed.
    void after_host_write();
    bool fail_alloc() const;

    // Back to no faults.
    void clear();

private:
    struct Rule {
        FaultRule rule;
        uint32_t seen = 0;
    };
    std::vector<Rule> rules_;
    std::optional<uint32_t> kill_after_, kill_in_host_;
    uint32_t writes_ = 0, host_writes_ = 0;
    bool fail_alloc_ = false;
};

Faults& faults();

// One INT 13h request through the rules: a read or write of `geometry`'s
// disk (02h, 03h), or by sector number (42h, 43h), that a rule names fails
// with its status, any other is served by `bios`. Requests the BIOS refuses before it reaches the disk (a bad
// address, no such drive, no sectors) are not counted.
void faulty_request(cpu_regs& r, const std::function<void(cpu_regs&)>& bios, std::optional<pc::Chs> geometry);

// Puts the rules in front of the BIOS disk service in slot 13h, as an
// option ROM hooks INT 13h before DOS boots.
void hook_bios_disk();

// A machine with the rules in slot 13h and before its host-directory
// drives, whose DOS has no memory to give when allocations are to fail.
pc::MachineOptions fault_options();

// KORVELT_FAULTS taken out of envp into faults(): `rest` receives the other
// variables, null-terminated. On a malformed value, the line to report.
std::optional<std::string> take_fault_setting(char** envp, std::vector<char*>& rest);

}   // namespace kit
