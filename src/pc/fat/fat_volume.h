// The state of one mounted FAT volume, shared by the file system and the
// files open on it: the device, the verdict of the boot-sector check, the
// layout, the FAT, and the clusters promised to files not yet committed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pc/interfaces/block_device.h"
#include "pc/fat/fat_boot_sector.h"
#include "pc/fat/fat_io.h"
#include "pc/fat/fat_table.h"

namespace pc::fat {

class Volume {
public:
    explicit Volume(std::unique_ptr<BlockDevice> device) : io_(std::move(device)) {}
    // Checks the boot sector at the first call; every call gives that verdict.
    uint8_t check();
    // The verdict refuses a boot sector that was read.
    bool bpb_refused() const { return bpb_refused_; }
    const Layout& layout() const { return layout_; }
    SectorIo& io() { return io_; }
    // The FAT, its sectors read when first needed.
    uint8_t table(FatTable*& out);
    // Free clusters not promised to a file being written, counted only
    // until `wanted` of them are found: `out` is at most `wanted`.
    uint8_t available_clusters(uint32_t wanted, uint32_t& out);
    uint32_t promised_clusters = 0;

    // Where the 00h entry of each directory lies, until the next write.
    std::map<uint16_t, uint32_t>& end_cache();

private:
    SectorIo io_;
    bool checked_ = false;
    uint8_t verdict_ = 0;
    bool bpb_refused_ = false;
    Layout layout_;
    FatTable table_;
    std::map<uint16_t, uint32_t> ends_;
    uint32_t ends_generation_ = 0;
};

}   // namespace pc::fat
