// SPDX-License-Identifier: MIT
// A hard disk and a floppy from the input, booted as the machine boots
// them: the geometry guessed from the partition table, the primary
// partitions and the chain of extended boot records (loops included), drive
// letters, the BPB of each volume, the floppy geometry taken from its BPB,
// and on every drive a search of the root, a file read, the absolute read
// of sector 0 in both calling forms and a file created.
//
// Input: records of a little-endian 32-bit sector number and the 512 bytes
// of that sector; bit 31 set puts the sector on the floppy. Sectors no
// record names are zero.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/memory_image.h"
#include "pc/board/machine.h"
#include "pc/settings/config.h"
#include "platform/byte_order.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "platform/regs.h"

namespace {

constexpr size_t RECORD = 4 + SECTOR_SIZE;
// 16 cylinders of 16 heads and 63 sectors, the geometry of the seeds.
constexpr uint32_t DISK_SECTORS = 16 * 16 * 63;
constexpr uint32_t FLOPPY_SECTORS = 2880;
constexpr uint32_t FLOPPY_BIT = 0x80000000u;
constexpr int MAX_ENTRIES = 64;

// Far pointers are handed out once per buffer: the same buffers every run.
uint8_t sector_buffer[SECTOR_SIZE];
uint8_t packet[10];
uint8_t file_buffer[4096];

void absolute_reads(uint8_t drive) {
    cpu_regs r{};
    r.ax = drive;
    r.cx = 0xFFFF;
    memset(packet, 0, sizeof packet);
    packet[4] = 1;
    const far_ptr buffer = far_address(sector_buffer);
    for (int i = 0; i < 4; ++i) packet[6 + i] = uint8_t(buffer >> (8 * i));
    r.ptr = packet;
    cpu_int(INT_ABS_READ, r);

    cpu_regs old{};
    old.ax = drive;
    old.cx = 1;
    old.dx = 0;
    old.ptr = sector_buffer;
    cpu_int(INT_ABS_READ, old);
}

void use_drive(pc::DosKernel& dos, uint8_t drive) {
    const std::string root = std::string(1, char('A' + drive)) + ":\\";
    char canonical[128];
    dos.truename((root + "DOS\\..\\COMMAND.COM").c_str(), canonical);

    uint8_t dta[FIND_BUFFER_SIZE] = {};
    dos.set_dta(dta);
    dos.find_first((root + "*.*").c_str(), ATTR_VOLUME);
    std::string first_file;
    int entries = 0;
    for (uint8_t err = dos.find_first((root + "*.*").c_str(), 0x37); err == 0 && entries < MAX_ENTRIES;
         err = dos.find_next(), ++entries) {
        if (first_file.empty() && !(dta[FIND_ATTRIB] & ATTR_DIRECTORY))
            first_file = root + reinterpret_cast<const char*>(dta + FIND_NAME);
    }
    if (!first_file.empty()) {
        int handle = -1;
        if (dos.open_read(first_file.c_str(), handle) == 0) {
            while (dos.read(handle, file_buffer, sizeof file_buffer) == int(sizeof file_buffer)) {
            }
            dos.close(handle);
        }
    }

    absolute_reads(drive);

    int handle = -1;
    if (dos.create((root + "KORVELT.DAT").c_str(), handle) == 0) {
        dos.write(handle, file_buffer, 1536);
        dos.close(handle);
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryImage hard_disk("hd0");
    static fuzz::MemoryImage floppy("fd0");
    hard_disk.clear(DISK_SECTORS);
    floppy.clear(FLOPPY_SECTORS);
    for (size_t at = 0; at + RECORD <= size; at += RECORD) {
        const uint32_t lba = get32(data + at);
        if (lba & FLOPPY_BIT)
            floppy.put((lba & ~FLOPPY_BIT) % FLOPPY_SECTORS, data + at + 4);
        else
            hard_disk.put(lba % DISK_SECTORS, data + at + 4);
    }

    pc::Config config;
    config.hard_disks[0] = pc::DiskSetting{hard_disk.path, {}, {}};
    config.floppies[0] = pc::DiskSetting{floppy.path, {}, {}};
    config.clock = pc::DosClock{1995, 6, 15, 12, 30, 0};
    if (!pc::boot_machine(config)) {
        pc::DosKernel& dos = pc::machine().dos;
        for (uint8_t drive = 0; drive < 26; ++drive) {
            dos.select_drive(drive);
            if (dos.current_drive() == drive) use_drive(dos, drive);
        }
        dos.shutdown();
    }
    pc::reset_machine();
    return 0;
}
