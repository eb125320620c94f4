// SPDX-License-Identifier: MIT
#include "demo_disk.h"

#include <cstdio>
#include <cstring>

#include "pc/disk/geometry.h"
#include "pc/dos/partition_table.h"

namespace demo {

namespace {

std::string status_text(uint8_t status) {
    char text[8];
    snprintf(text, sizeof text, "%02Xh", status);
    return text;
}

}   // namespace

uint8_t ImageRegion::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    return image_->read((uint64_t(start_) + lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE);
}

uint8_t ImageRegion::write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
    if (!inside(lba, count)) return BIOS_SECTOR_NOT_FOUND;
    return image_->write((uint64_t(start_) + lba) * SECTOR_SIZE, buffer, size_t(count) * SECTOR_SIZE);
}

std::string dos_error(const std::string& what, uint8_t code) {
    return what + " (DOS error " + std::to_string(code) + ")";
}

std::shared_ptr<pc::DiskImage> open_image(const std::string& path, std::string& error) {
    // Its reasons name the file already.
    return pc::DiskImage::open(path, pc::DiskOptions().lock_wait, error);
}

bool read_sector(pc::DiskImage& image, uint32_t lba, uint8_t* sector, std::string& error) {
    if (uint8_t status = image.read(uint64_t(lba) * SECTOR_SIZE, sector, SECTOR_SIZE)) {
        error = image.path() + ": sector " + std::to_string(lba) + " cannot be read (" + status_text(status) +
                ")";
        return false;
    }
    return true;
}

bool write_sector(pc::DiskImage& image, uint32_t lba, const uint8_t* sector, std::string& error) {
    if (uint8_t status = image.write(uint64_t(lba) * SECTOR_SIZE, sector, SECTOR_SIZE)) {
        error = image.path() + ": sector " + std::to_string(lba) + " cannot be written (" +
                status_text(status) + ")";
        return false;
    }
    return true;
}

bool find_volume(pc::DiskImage& image, VolumePlace& out, std::string& error) {
    const uint64_t sectors = image.size() / SECTOR_SIZE;
    if (auto floppy = pc::floppy_format(image.size())) {
        out = {0, pc::total_sectors(floppy->chs)};
        return true;
    }
    uint8_t sector0[SECTOR_SIZE];
    if (!read_sector(image, 0, sector0, error)) return false;
    const pc::DiskVolumes volumes = pc::find_disk_volumes(sector0, [&image](uint32_t lba, uint8_t* buffer) {
        return image.read(uint64_t(lba) * SECTOR_SIZE, buffer, SECTOR_SIZE);
    });
    if (volumes.primaries.empty()) {
        error = image.path() + ": no DOS partition and no FAT volume at sector 0";
        return false;
    }
    out = {volumes.primaries.front().start, volumes.primaries.front().sectors};
    if (out.sectors == 0 || out.start >= sectors || out.sectors > sectors - out.start) {
        error = image.path() + ": the DOS volume does not fit in the image";
        return false;
    }
    return true;
}

std::vector<uint8_t> message_code(uint16_t address, const std::string& message) {
    static constexpr uint8_t CODE[] = {
        0xFA,               // cli
        0x31, 0xC0,         // xor ax, ax
        0x8E, 0xD8,         // mov ds, ax
        0x8E, 0xD0,         // mov ss, ax
        0xBC, 0x00, 0x7C,   // mov sp, 7C00h
        0xFB,               // sti
        0xBE, 0x00, 0x00,   // mov si, text (filled in below)
        0xFC,               // cld
        0xAC,               // next: lodsb
        0x08, 0xC0,         // or al, al
        0x74, 0x09,         // jz stop
        0xB4, 0x0E,         // mov ah, 0Eh
        0xBB, 0x07, 0x00,   // mov bx, 0007h
        0xCD, 0x10,         // int 10h
        0xEB, 0xF2,         // jmp next
        0xF4,               // stop: hlt
        0xEB, 0xFD,         // jmp stop
    };
    constexpr size_t TEXT = 12;   // the operand of mov si
    // The NUL-terminated message follows the code.
    std::vector<uint8_t> out(sizeof CODE + message.size() + 1, 0);
    memcpy(out.data(), CODE, sizeof CODE);
    memcpy(out.data() + sizeof CODE, message.data(), message.size());
    const uint16_t text = uint16_t(address + sizeof CODE);
    out[TEXT] = uint8_t(text);
    out[TEXT + 1] = uint8_t(text >> 8);
    return out;
}

}   // namespace demo
