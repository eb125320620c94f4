// SPDX-License-Identifier: MIT
// A checksum file from the input, loaded by the test, the quick test or the
// repair as the program runs them: the file read from a host drive, the
// record verified, then compared with the live state of a DOS hard disk and
// every difference reported with the stored record's fields in its
// messages. Every question is answered no, so nothing is written.
//
// Input: one byte whose low 7 bits modulo 3 choose the test, the quick
// test or the repair and whose top bit asks for the record's sum to be
// made right first, then the checksum file. The runs write their messages to the
// console: run with -close_fd_mask=3 to keep them out of the way.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/logic_run.h"
#include "kit/fat_format.h"
#include "ops/ops.h"
#include "pc/board/machine.h"
#include "pc/fat/fat_file_system.h"
#include "pc/settings/config.h"
#include "platform/dos.h"
#include "record/check_record.h"

namespace {

constexpr uint32_t DISK_SECTORS = 4 * 16 * 63;
constexpr uint32_t VOLUME_START = 63;
// In the first byte: the record's sum is made right before the run, so
// that the run gets past the load whatever else the record holds.
constexpr uint8_t SEALED = 0x80;

// The command line "-t H:\K.DAT C" and its like, as main leaves it.
void command_line() {
    program_name = "C:\\KORVELT.EXE";
    target_drive = 2;
    strcpy(check_file_name, "H:\\K.DAT");
}
void test() { command_line(), do_test('t'); }
void quick_test() { command_line(), do_test('q'); }
void repair() { command_line(), do_repair(); }

std::string host_file;   // the host file behind H:\K.DAT
pc::Config config;

// The sectors of a disk image in memory, from `start` on.
class ImageDevice : public pc::BlockDevice {
public:
    ImageDevice(std::vector<uint8_t>& image, uint32_t start) : image_(image), start_(start) {}
    uint32_t sector_count() const override { return uint32_t(image_.size() / SECTOR_SIZE) - start_; }
    uint8_t read(uint32_t lba, uint32_t count, uint8_t* buffer) override {
        if (!inside(lba, count)) return 0x04;
        memcpy(buffer, &image_[size_t(start_ + lba) * SECTOR_SIZE], size_t(count) * SECTOR_SIZE);
        return 0;
    }
    uint8_t write(uint32_t lba, uint32_t count, const uint8_t* buffer) override {
        if (!inside(lba, count)) return 0x04;
        memcpy(&image_[size_t(start_ + lba) * SECTOR_SIZE], buffer, size_t(count) * SECTOR_SIZE);
        return 0;
    }
    uint8_t flush() override { return 0; }

private:
    bool inside(uint32_t lba, uint32_t count) const {
        return lba < sector_count() && count <= sector_count() - lba;
    }
    std::vector<uint8_t>& image_;
    uint32_t start_;
};

void put_file(pc::FileSystem& fs, const char* name, uint8_t attrib, size_t size) {
    pc::DirName packed;
    packed.fill(' ');
    const char* dot = strchr(name, '.');
    memcpy(packed.data(), name, size_t(dot - name));
    memcpy(packed.data() + 8, dot + 1, strlen(dot + 1));
    std::unique_ptr<pc::OpenFile> file;
    std::vector<uint8_t> contents(size, uint8_t(name[0]));
    const uint16_t time = 0x6000, date = 0x1CBF;
    if (fs.create(0, packed, -1, attrib, file) != 0 ||
        file->write(0, contents.data(), uint32_t(size)) != int(size) || file->commit(time, date) != 0)
        abort();
}

// A DOS start-up disk: one FAT16 partition at sector 63 with the system
// files, the shell and the program.
std::vector<uint8_t> system_disk() {
    std::vector<uint8_t> image(size_t(DISK_SECTORS) * SECTOR_SIZE, 0);
    uint8_t* entry = &image[0x1BE];
    const uint8_t table[16] = {0x80, 1, 1, 0, 0x06, 15, 63, 3, VOLUME_START, 0, 0, 0};
    memcpy(entry, table, sizeof table);
    const uint32_t sectors = DISK_SECTORS - VOLUME_START;
    for (int i = 0; i < 4; ++i) entry[12 + i] = uint8_t(sectors >> (8 * i));
    image[510] = 0x55;
    image[511] = 0xAA;
    ImageDevice volume(image, VOLUME_START);
    kit::FatFormat format;
    format.total_sectors = sectors;
    format.hidden_sectors = VOLUME_START;
    if (kit::format_fat_volume(volume, format) != 0) abort();
    auto fs = pc::open_fat_volume(std::make_unique<ImageDevice>(image, VOLUME_START));
    put_file(*fs, "IO.SYS", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_READ_ONLY, 700);
    put_file(*fs, "MSDOS.SYS", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_READ_ONLY, 1300);
    put_file(*fs, "COMMAND.COM", ATTR_ARCHIVE, 2000);
    put_file(*fs, "KORVELT.EXE", ATTR_ARCHIVE, 3000);
    return image;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keys_at_end_of_input();

    const std::vector<uint8_t> image = system_disk();
    const int disk = memfd_create("hd0", MFD_CLOEXEC);
    if (disk < 0 || pwrite(disk, image.data(), image.size(), 0) != ssize_t(image.size())) abort();
    static std::string dir = (std::filesystem::temp_directory_path() / "korvelt-load-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) abort();
    host_file = dir + "/K.DAT";
    atexit([] {
        unlink(host_file.c_str());
        rmdir(dir.c_str());
    });

    config.hard_disks[0] = pc::DiskSetting{"/proc/self/fd/" + std::to_string(disk), {}, {}};
    config.host_drives['H'] = dir;
    config.comspec = "C:\\COMMAND.COM";
    config.clock = pc::DosClock{1995, 6, 15, 12, 30, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> contents(data + 1, data + size);
    if (data[0] & SEALED && contents.size() >= offsetof(check_record, stamp)) {
        check_record rec{};
        memcpy(&rec, contents.data(), std::min<size_t>(contents.size(), RECORD_SIZE));
        seal_record(&rec);
        memcpy(contents.data(), &rec, std::min<size_t>(contents.size(), RECORD_SIZE));
    }
    const int file = open(host_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || write(file, contents.data(), contents.size()) != ssize_t(contents.size())) abort();
    close(file);

    if (!pc::boot_machine(config)) {
        void (*const operations[])() = {test, quick_test, repair};
        fuzz::run_logic(operations[(data[0] & ~SEALED) % 3]);
    }
    pc::reset_machine();
    return 0;
}
