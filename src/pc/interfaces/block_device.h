// SPDX-License-Identifier: MIT
// The sectors of one DOS volume, by logical sector number. A hard-disk or
// floppy volume reaches its disk through INT 13h (slot 13h of the vector
// table, as a DOS block driver does); a RAM drive reads its image directly.
#pragma once

#include <cstdint>

namespace pc {

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // Sectors in the volume, 0 when only the volume's BPB can tell.
    virtual uint32_t sector_count() const = 0;
    // 512-byte sectors. Results are INT 13h status codes, 0 on success; a
    // request that meets one bad sector fails as a whole.
    virtual uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) = 0;
    virtual uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) = 0;
    // Makes every write so far durable; an INT 13h status. A BIOS disk's
    // writes are durable when INT 13h 03h returns, as a real BIOS's are, so
    // its device has nothing left to do; a RAM drive's image is synced.
    virtual uint8_t flush() = 0;
};

}   // namespace pc
