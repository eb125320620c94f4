// SPDX-License-Identifier: MIT
// What reaches the host's disk, and in which order, when DOS commits a file:
// this test stands in for the host's pwrite, fdatasync and fsync and keeps
// a log of them. A BIOS disk's writes are each synced before INT 13h
// returns; a RAM drive's are synced between the steps of the commit; a
// host drive's new file is synced, renamed, and then its directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/board/machine.h"
#include "pc/fat/fat_boot_sector.h"
#include "platform/dos.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

struct HostCall {
    enum Kind { write, datasync, sync } kind;
    int fd;
    uint64_t offset;
    bool directory = false;
    bool named = false;   // for a directory's fsync: the committed name was there
};

bool recording = false;
std::vector<HostCall> calls;
std::string committed_name;   // the host file a host drive's commit renames into place

void note(HostCall::Kind kind, int fd, uint64_t offset = 0) {
    if (!recording) return;
    HostCall c{kind, fd, offset};
    struct stat st;
    c.directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    c.named = c.directory && access(committed_name.c_str(), F_OK) == 0;
    calls.push_back(c);
}

}   // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    note(HostCall::write, fd, uint64_t(offset));
    return syscall(SYS_pwrite64, fd, buffer, count, offset);
}

extern "C" int fdatasync(int fd) {
    note(HostCall::datasync, fd);
    return int(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
    note(HostCall::sync, fd);
    return int(syscall(SYS_fsync, fd));
}

namespace {

using namespace test;

// One character a host call: the part of the volume a write reaches (d
// data, e a directory entry, f a FAT copy), '|' a sync.
std::string steps(const Volume& v) {
    pc::fat::Layout l;
    const std::vector<uint8_t> image = read_bytes(v.image);
    EXPECT_EQ(pc::fat::read_layout(&image[v.offset * 512], 0, l), 0);
    std::string out;
    for (const HostCall& c : calls) {
        if (c.kind != HostCall::write) {
            out += '|';
            continue;
        }
        const uint64_t lba = c.offset / 512 - v.offset;
        out += lba >= l.data_start ? 'd' : lba >= l.root_start ? 'e' : 'f';
    }
    return out;
}

// The steps with each run of one kind written once.
std::string runs(const std::string& steps) {
    std::string out;
    for (char c : steps)
        if (out.empty() || out.back() != c || c == '|') out += c;
    return out;
}

// Replaces OLD.TXT with 9000 bytes through INT 21h, recording the host's calls.
void replace_file(const std::string& path) {
    calls.clear();
    recording = true;
    int handle = dos_create(path.c_str());
    ASSERT_NE(handle, -1);
    const std::string contents(9000, 'n');
    ASSERT_EQ(dos_write(handle, contents.data(), uint16_t(contents.size())), 9000);
    ASSERT_EQ(dos_close(handle), 0);
    recording = false;
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mtype", "fsck.fat"); }
    void TearDown() override {
        recording = false;
        pc::reset_machine();
    }
    void expect_replaced(const Volume& v) {
        pc::reset_machine();
        EXPECT_EQ(mtype(v, "::/OLD.TXT"), std::string(9000, 'n'));
        std::string report;
        EXPECT_TRUE(fsck_clean(v, &report)) << report;
    }
    TempDir dir;
    pc::Config config;
};

TEST_F(Durability, EveryBiosWriteIsSyncedBeforeItReturnsInTheOrderOfTheCommit) {
    const Volume v = fat16_disk(dir.file("hd.img"), 20);
    put_file(v, "::/OLD.TXT", std::string(5000, 'o'));
    config.hard_disks[0] = pc::DiskSetting{v.image, {}, {}};
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    replace_file("C:\\OLD.TXT");
    const std::string all = steps(v);
    for (size_t i = 0; i < all.size(); i += 2) {
        ASSERT_NE(all[i], '|') << all;
        ASSERT_EQ(all.substr(i + 1, 1), "|") << "a write not synced before the next: " << all;
    }
    // Data, the new chain in both FATs, the entry, the old chain freed.
    std::string writes = all;
    std::erase(writes, '|');
    EXPECT_EQ(runs(writes), "dfef") << all;
    expect_replaced(v);
}

TEST_F(Durability, ARamDriveIsSyncedBetweenTheStepsOfTheCommit) {
    const Volume v = floppy_volume(dir.file("ram.img"), "1440");
    put_file(v, "::/OLD.TXT", std::string(5000, 'o'));
    config.ram_drives['R'] = v.image;
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    replace_file("R:\\OLD.TXT");
    const std::string all = steps(v);
    EXPECT_EQ(runs(all), "d|f|e|f|") << all;
    expect_replaced(v);
}

TEST_F(Durability, AHostDriveFileIsSyncedThenRenamedThenItsDirectorySynced) {
    config.host_drives['H'] = dir.path();
    committed_name = dir.file("NEW.DAT");
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    calls.clear();
    recording = true;
    int handle = dos_create("H:\\NEW.DAT");
    ASSERT_NE(handle, -1);
    ASSERT_EQ(dos_write(handle, "checksums", 9), 9);
    ASSERT_EQ(dos_close(handle), 0);
    recording = false;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, HostCall::write);
    EXPECT_EQ(calls[1].kind, HostCall::sync);
    EXPECT_EQ(calls[1].fd, calls[0].fd) << "the file itself first";
    EXPECT_EQ(calls[2].kind, HostCall::sync);
    EXPECT_TRUE(calls[2].directory);
    EXPECT_TRUE(calls[2].named) << "the directory is synced after the rename";
}

}   // namespace
