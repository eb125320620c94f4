// SPDX-License-Identifier: MIT
#include "pc/dos/block_driver.h"

#include <cstring>

#include "pc/common/chs.h"
#include "pc/cpu/trace.h"
#include "pc/fat/fat_boot_sector.h"
#include "platform/byte_order.h"
#include "platform/memory.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

constexpr int ATTEMPTS = 5;
// The most sectors one request by number asks for: the first EDD's limit,
// which DOS drivers keep to.
constexpr uint32_t MOST_BY_NUMBER = 127;

// What the driver addresses: 10 bits of cylinder, whatever the BIOS says
// its disk holds.
Chs addressable(const Chs& g) { return Chs{MAX_CYLINDERS, g.heads, g.sectors}; }

uint8_t call_bios(cpu_regs& r) {
    cpu_int_from("DOS block driver", INT_DISK, r);
    uint8_t status = reg_hi(r.ax);
    if (r.carry && status == 0) status = BIOS_BAD_REQUEST;
    return status;
}

}   // namespace

std::optional<Chs> bios_drive_geometry(uint8_t drive) {
    cpu_regs r{};
    r.ax = reg_pair(BIOS_PARAMS, 0);
    r.dx = drive;
    if (call_bios(r) != 0) return std::nullopt;
    Chs g{cx_cylinder(r.cx) + 1, uint32_t(reg_hi(r.dx)) + 1, cx_sector(r.cx)};
    if (g.sectors == 0) return std::nullopt;
    return g;
}

bool bios_has_extensions(uint8_t drive) {
    cpu_regs r{};
    r.ax = reg_pair(BIOS_EXT_CHECK, 0);
    r.bx = EXT_CHECK_ASKED;
    r.dx = drive;
    // AH is the version of the extensions, not a status.
    cpu_int_from("DOS block driver", INT_DISK, r);
    return !r.carry && r.bx == EXT_CHECK_ANSWER && (r.cx & EXT_SUBSET_ACCESS);
}

BlockDriver::BlockDriver(uint8_t drive, std::optional<Chs> reported, bool extensions)
    : drive_(drive), reported_(reported), extensions_(extensions) {
    if (!floppy()) geometry_ = reported;
}

uint64_t BlockDriver::chs_reach() const {
    if (floppy() || !reported_) return 0;
    return uint64_t(MAX_CYLINDERS) * reported_->heads * reported_->sectors;
}

uint8_t BlockDriver::request(uint8_t function, uint32_t physical, uint32_t count, uint8_t* buffer) {
    auto at = lba_to_chs(addressable(*geometry_), physical);
    if (!at) return BIOS_SECTOR_NOT_FOUND;
    return attempts([&](cpu_regs& r) {
        r.ax = reg_pair(function, uint8_t(count));
        r.cx = chs_cx(at->cylinder, at->sector);
        r.dx = reg_pair(uint8_t(at->head), drive_);
        r.ptr = buffer;
    });
}

// The transfer buffer of every request by number: the packet names it by a
// far pointer, and the one buffer keeps to one.
uint8_t* by_number_buffer() {
    static uint8_t buffer[MOST_BY_NUMBER * SECTOR_SIZE];
    return buffer;
}

uint8_t BlockDriver::request_by_number(uint8_t function, uint32_t first, uint32_t count, uint8_t* buffer) {
    uint8_t* through = by_number_buffer();
    const size_t bytes = size_t(count) * SECTOR_SIZE;
    if (function == BIOS_EXT_WRITE) memcpy(through, buffer, bytes);
    uint8_t packet[DAP_SIZE];
    const uint32_t far = far_address(through);
    // The BIOS counts what it transferred into the packet: each attempt
    // gets it afresh.
    const uint8_t status = attempts([&](cpu_regs& r) {
        memset(packet, 0, sizeof packet);
        packet[0] = DAP_SIZE;
        put16(packet + DAP_COUNT, uint16_t(count));
        put32(packet + DAP_BUFFER, far);
        put32(packet + DAP_LBA, first);
        r.ax = reg_pair(function, 0);
        r.dx = drive_;
        r.ptr = packet;
    });
    if (status == 0 && function == BIOS_EXT_READ) memcpy(buffer, through, bytes);
    return status;
}

// A request, made by `make`, again after a reset while it fails.
uint8_t BlockDriver::attempts(const std::function<void(cpu_regs&)>& make) {
    uint8_t status = 0;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        cpu_regs r{};
        make(r);
        status = call_bios(r);
        if (status == 0) return 0;
        // A floppy that times out has no disk in it; trying again only waits.
        if (floppy() && status == BIOS_NOT_READY) return status;
        cpu_regs reset{};
        reset.ax = reg_pair(BIOS_RESET, 0);
        reset.dx = drive_;
        call_bios(reset);
    }
    return status;
}

uint8_t BlockDriver::learn_floppy_geometry(uint8_t* sector0) {
    // Sector 0 is cylinder 0, head 0, sector 1 on every format.
    geometry_ = Chs{1, 1, 1};
    uint8_t status = request(BIOS_READ, 0, 1, sector0);
    if (status != 0) {
        geometry_.reset();
        return status;
    }
    uint32_t sectors = get16(sector0 + BPB_SecPerTrk);
    uint32_t heads = get16(sector0 + BPB_NumHeads);
    if (sectors >= 1 && sectors <= MAX_SECTORS && heads >= 1 && heads <= MAX_HEADS)
        geometry_ = Chs{MAX_CYLINDERS, heads, sectors};
    else if (reported_)
        geometry_ = reported_;
    else
        geometry_.reset();
    return geometry_ ? 0 : BIOS_SECTOR_NOT_FOUND;
}

uint8_t BlockDriver::transfer(uint8_t function, uint32_t first, uint32_t count, uint8_t* buffer,
                              bool by_number) {
    if (count == 0) return 0;
    if (by_number && extensions_) {
        const uint8_t extended = function == BIOS_READ ? BIOS_EXT_READ : BIOS_EXT_WRITE;
        while (count > 0) {
            const uint32_t n = count < MOST_BY_NUMBER ? count : MOST_BY_NUMBER;
            if (uint8_t status = request_by_number(extended, first, n, buffer)) return status;
            first += n;
            count -= n;
            buffer += n * SECTOR_SIZE;
        }
        return 0;
    }
    if (!geometry_) {
        if (first == 0 && function == BIOS_READ) {
            // The request's own first sector tells the geometry.
            if (uint8_t status = learn_floppy_geometry(buffer)) return status;
            ++first;
            --count;
            buffer += SECTOR_SIZE;
        } else {
            uint8_t sector0[SECTOR_SIZE];
            if (uint8_t status = learn_floppy_geometry(sector0)) return status;
        }
    }
    while (count > 0) {
        uint32_t left_in_track = geometry_->sectors - first % geometry_->sectors;
        uint32_t n = count < left_in_track ? count : left_in_track;
        if (uint8_t status = request(function, first, n, buffer)) return status;
        first += n;
        count -= n;
        buffer += n * SECTOR_SIZE;
    }
    return 0;
}

BiosBlockDevice::BiosBlockDevice(std::shared_ptr<BlockDriver> disk, uint32_t start, uint32_t sectors,
                                 bool by_number)
    : disk_(std::move(disk)), start_(start), sectors_(sectors), by_number_(by_number) {}

uint8_t BiosBlockDevice::transfer(uint8_t function, uint32_t lba, uint32_t count, uint8_t* buffer) {
    if (sectors_ != 0 && (lba >= sectors_ || count > sectors_ - lba)) return BIOS_SECTOR_NOT_FOUND;
    if (uint64_t(start_) + lba + count > UINT32_MAX) return BIOS_SECTOR_NOT_FOUND;
    return disk_->transfer(function, start_ + lba, count, buffer, by_number_);
}

uint8_t BiosBlockDevice::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    return transfer(BIOS_READ, lba, count, buffer);
}

uint8_t BiosBlockDevice::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    // INT 13h takes one buffer pointer for both directions; a write only reads it.
    return transfer(BIOS_WRITE, lba, count, const_cast<uint8_t*>(buffer));
}

}   // namespace pc
