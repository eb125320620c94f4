// SPDX-License-Identifier: MIT
#include "kit/faults.h"

#include <csignal>
#include <cstring>
#include <string_view>

#include "pc/common/number.h"
#include "pc/cpu/ivt.h"
#include "platform/pc_constants.h"

namespace kit {

namespace {

std::optional<uint32_t> number32(std::string_view text, unsigned base, uint32_t max) {
    auto value = pc::parse_number(text, base, max);
    if (!value) return std::nullopt;
    return uint32_t(*value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// read:DRIVE:N[@LBA]:STATUS[:always] or write:...; the reason when malformed.
std::optional<std::string> parse_rule(const std::vector<std::string_view>& fields, FaultRule& rule) {
    if (fields.size() != 4 && fields.size() != 5) return "wants KIND:DRIVE:N:STATUS[:always]";
    rule.op = fields[0] == "read" ? DiskOp::read : DiskOp::write;
    auto drive = number32(fields[1], 16, 0xFF);
    if (!drive) return "the drive must be a hex number 00 to FF";
    rule.drive = static_cast<uint8_t>(*drive);
    std::string_view count = fields[2];
    size_t at = count.find('@');
    if (at != std::string_view::npos) {
        rule.lba = number32(count.substr(at + 1), 10, UINT32_MAX);
        if (!rule.lba) return "the sector after '@' must be a decimal number";
        count = count.substr(0, at);
    }
    auto nth = number32(count, 10, UINT32_MAX);
    if (!nth || *nth == 0) return "N must be a decimal number from 1";
    rule.nth = *nth;
    auto status = number32(fields[3], 16, 0xFF);
    if (!status || *status == 0) return "the status must be a hex number 01 to FF";
    rule.status = static_cast<uint8_t>(*status);
    if (fields.size() == 5) {
        if (fields[4] != "always") return "the last field may only be 'always'";
        rule.always = true;
    }
    return std::nullopt;
}

}   // namespace

std::optional<std::string> Faults::parse(const std::string& value) {
    // Parsed into a copy first, so that a malformed value adds nothing.
    Faults parsed = *this;
    for (std::string_view item : split(value, ';')) {
        item = trim(item);
        if (item.empty()) continue;
        std::vector<std::string_view> fields = split(item, ':');
        std::optional<std::string> wrong;
        if (fields[0] == "alloc" && fields.size() == 1) {
            parsed.fail_allocations();
        } else if (fields[0] == "kill-after-write" || fields[0] == "kill-in-host-write") {
            auto n = fields.size() == 2 ? number32(fields[1], 10, UINT32_MAX) : std::nullopt;
            if (!n || *n == 0)
                wrong = "wants " + std::string(fields[0]) + ":N, N from 1";
            else if (fields[0] == "kill-after-write")
                parsed.kill_after_write(*n);
            else
                parsed.kill_in_host_write(*n);
        } else if (fields[0] == "read" || fields[0] == "write") {
            FaultRule rule;
            wrong = parse_rule(fields, rule);
            if (!wrong) parsed.add(rule);
        } else {
            wrong = "is no fault (read, write, kill-after-write, kill-in-host-write, alloc)";
        }
        if (wrong) return "KORVELT_FAULTS: '" + std::string(item) + "' " + *wrong;
    }
    *this = std::move(parsed);
    return std::nullopt;
}

void Faults::add(const FaultRule& rule) { rules_.push_back({rule, 0}); }

void Faults::kill_after_write(uint32_t n) {
    kill_after_ = n;
    writes_ = 0;
}

void Faults::kill_in_host_write(uint32_t n) {
    kill_in_host_ = n;
    host_writes_ = 0;
}

void Faults::fail_allocations() { fail_alloc_ = true; }

uint8_t Faults::on_disk_request(DiskOp op, uint8_t drive, uint32_t lba, uint32_t count) {
    uint8_t status = 0;
    // Every matching rule counts the request, even when an earlier one
    // already fails it, so that each rule's N means what it says.
    for (Rule& r : rules_) {
        if (r.rule.op != op || r.rule.drive != drive) continue;
        if (r.rule.lba && (*r.rule.lba < lba || *r.rule.lba - lba >= count)) continue;
        if (r.seen < UINT32_MAX) ++r.seen;
        bool fires = r.rule.always ? r.seen >= r.rule.nth : r.seen == r.rule.nth;
        if (fires && status == 0) status = r.rule.status;
    }
    return status;
}

void Faults::after_image_write() {
    if (!kill_after_) return;
    if (++writes_ == *kill_after_) raise(SIGKILL);
}

void Faults::after_host_write() {
    if (kill_in_host_ && ++host_writes_ == *kill_in_host_) raise(SIGKILL);
}

bool Faults::fail_alloc() const { return fail_alloc_; }

void Faults::clear() { *this = Faults(); }

Faults& faults() {
    static Faults instance;
    return instance;
}

void faulty_request(cpu_regs& r, const std::function<void(cpu_regs&)>& bios,
                    std::optional<pc::Chs> geometry) {
    const uint8_t function = reg_hi(r.ax);
    uint32_t count = reg_lo(r.ax);
    const bool transfer = function == BIOS_READ || function == BIOS_WRITE;
    const bool extended = function == BIOS_EXT_READ || function == BIOS_EXT_WRITE;
    uint8_t* packet = extended ? static_cast<uint8_t*>(r.ptr) : nullptr;
    std::optional<uint32_t> lba;
    if (transfer && geometry && count > 0 && r.ptr) {
        const pc::ChsAddress at{uint32_t(reg_hi(r.cx)) | ((uint32_t(reg_lo(r.cx)) & 0xC0) << 2), reg_hi(r.dx),
                                uint32_t(reg_lo(r.cx)) & 0x3F};
        lba = pc::chs_to_lba(*geometry, at);
        if (lba && uint64_t(*lba) + count > pc::total_sectors(*geometry)) lba.reset();
    } else if (packet) {
        // By sector number: the packet's, whatever the geometry reaches.
        count = uint32_t(packet[DAP_COUNT] | packet[DAP_COUNT + 1] << 8);
        uint64_t first = 0;
        for (int i = 7; i >= 0; --i) first = first << 8 | packet[DAP_LBA + i];
        if (count > 0 && first + count <= UINT32_MAX) lba = uint32_t(first);
    }
    if (!lba) return bios(r);
    const DiskOp op = function == BIOS_READ || function == BIOS_EXT_READ ? DiskOp::read : DiskOp::write;
    if (uint8_t status = faults().on_disk_request(op, reg_lo(r.dx), *lba, count)) {
        if (packet)
            packet[DAP_COUNT] = packet[DAP_COUNT + 1] = 0;
        else
            set_lo(r.ax, 0);
        set_hi(r.ax, status);
        r.carry = true;
        return;
    }
    bios(r);
    if (op == DiskOp::write && reg_hi(r.ax) == BIOS_OK) faults().after_image_write();
}

namespace {

int_vector bios_disk_service{};

void faulty_bios_disk(cpu_regs& r) {
    faulty_request(r, bios_disk_service.fn, pc::machine().disks.geometry(reg_lo(r.dx)));
}

}   // namespace

void hook_bios_disk() {
    bios_disk_service = pc::ivt().get(INT_DISK);
    pc::ivt().set(INT_DISK, {faulty_bios_disk, "BIOS disk with injected faults"});
}

std::optional<std::string> take_fault_setting(char** envp, std::vector<char*>& rest) {
    static const char name[] = "KORVELT_FAULTS=";
    Faults rules;
    rest.clear();
    for (char** e = envp; *e; ++e) {
        if (strncmp(*e, name, sizeof name - 1) != 0) {
            rest.push_back(*e);
        } else if (auto error = rules.parse(*e + sizeof name - 1)) {
            return error;
        }
    }
    rest.push_back(nullptr);
    faults() = rules;
    return std::nullopt;
}

namespace {

// A host-directory drive whose file writes report to the rules.
class HostFile : public pc::OpenFile {
public:
    explicit HostFile(std::unique_ptr<pc::OpenFile> file) : file_(std::move(file)) {}
    uint32_t size() const override { return file_->size(); }
    int read(uint32_t pos, uint8_t* buffer, uint32_t count) override {
        return file_->read(pos, buffer, count);
    }
    int write(uint32_t pos, const uint8_t* buffer, uint32_t count) override {
        int n = file_->write(pos, buffer, count);
        faults().after_host_write();
        return n;
    }
    uint8_t commit(uint16_t time, uint16_t date) override { return file_->commit(time, date); }

private:
    std::unique_ptr<pc::OpenFile> file_;
};

class HostDrive : public pc::FileSystem {
public:
    explicit HostDrive(std::unique_ptr<pc::FileSystem> drive) : drive_(std::move(drive)) {}
    uint8_t check() override { return drive_->check(); }
    bool read_only() const override { return drive_->read_only(); }
    uint8_t child_dir(uint16_t dir, const pc::DirName& name, uint16_t& out) override {
        return drive_->child_dir(dir, name, out);
    }
    uint8_t slot(uint16_t dir, uint16_t index, pc::Slot& kind, pc::DirEntry& out) override {
        return drive_->slot(dir, index, kind, out);
    }
    uint8_t open(uint16_t dir, uint16_t index, std::unique_ptr<pc::OpenFile>& out) override {
        return drive_->open(dir, index, out);
    }
    uint8_t create(uint16_t dir, const pc::DirName& name, int existing, uint8_t attrib, uint16_t time,
                   uint16_t date, std::unique_ptr<pc::OpenFile>& out) override {
        uint8_t error = drive_->create(dir, name, existing, attrib, time, date, out);
        if (!error) out = std::make_unique<HostFile>(std::move(out));
        return error;
    }

private:
    std::unique_ptr<pc::FileSystem> drive_;
};

}   // namespace

pc::MachineOptions fault_options() {
    pc::MachineOptions options;
    options.before_dos = hook_bios_disk;
    options.host_drive_filter = [](std::unique_ptr<pc::FileSystem> drive) -> std::unique_ptr<pc::FileSystem> {
        return std::make_unique<HostDrive>(std::move(drive));
    };
    if (faults().fail_alloc()) options.free_memory = 0;
    return options;
}

}   // namespace kit
