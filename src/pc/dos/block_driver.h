// SPDX-License-Identifier: MIT
// The DOS block driver for BIOS disks: logical sectors of a volume become
// INT 13h requests through slot 13h of the vector table, whatever handler
// sits there, with the registers MS-DOS's own driver passes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pc/common/chs.h"
#include "pc/interfaces/block_device.h"
#include "platform/pc_constants.h"
#include "platform/regs.h"

namespace pc {

// INT 13h 08h through slot 13h: the geometry the BIOS reports for a drive.
std::optional<Chs> bios_drive_geometry(uint8_t drive);

// INT 13h 41h through slot 13h: whether the BIOS reads and writes the
// drive by sector number (42h, 43h).
bool bios_has_extensions(uint8_t drive);

// One BIOS disk as the driver knows it. A hard disk's heads and sectors per
// track come from INT 13h 08h; a floppy's from the BPB in its first sector,
// read at the first request (the reported geometry stands in when that
// BPB gives none). `extensions`: the BIOS reads it by sector number too.
class BlockDriver {
public:
    BlockDriver(uint8_t drive, std::optional<Chs> reported, bool extensions = false);
    uint8_t drive() const { return drive_; }
    bool floppy() const { return drive_ < FIRST_HARD_DISK; }
    bool extensions() const { return extensions_; }
    // The sectors cylinder, head and sector reach: 1024 cylinders of the
    // reported heads and sectors; 0 for a floppy.
    uint64_t chs_reach() const;
    // INT 13h 02h or 03h of `count` sectors from physical sector `first`,
    // split at track ends; or with `by_number`, 42h or 43h in pieces of at
    // most 127 sectors. Each piece gets up to five attempts with a reset
    // (00h) after each failure.
    uint8_t transfer(uint8_t function, uint32_t first, uint32_t count, uint8_t* buffer,
                     bool by_number = false);

private:
    uint8_t request(uint8_t function, uint32_t physical, uint32_t count, uint8_t* buffer);
    uint8_t request_by_number(uint8_t function, uint32_t first, uint32_t count, uint8_t* buffer);
    uint8_t attempts(const std::function<void(cpu_regs&)>& make);
    uint8_t learn_floppy_geometry(uint8_t* sector0);

    uint8_t drive_;
    std::optional<Chs> reported_;
    std::optional<Chs> geometry_;   // none: a floppy whose BPB is not read yet
    bool extensions_;
};

// A volume on a BIOS disk: `start` is the partition's first sector. With
// `by_number` its sectors are read and written by sector number.
class BiosBlockDevice : public BlockDevice {
public:
    BiosBlockDevice(std::shared_ptr<BlockDriver> disk, uint32_t start, uint32_t sectors,
                    bool by_number = false);
    uint32_t sector_count() const override { return sectors_; }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;
    uint8_t flush() override { return BIOS_OK; }

private:
    uint8_t transfer(uint8_t function, uint32_t lba, uint32_t count, uint8_t* buffer);

    std::shared_ptr<BlockDriver> disk_;
    uint32_t start_;
    uint32_t sectors_;
    bool by_number_;
};

}   // namespace pc
