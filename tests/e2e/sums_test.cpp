// SPDX-License-Identifier: MIT
// The contents sums: every byte of the two system files, the shell and the
// program file, whatever their size, and a file that cannot be read whole
// is reported, never summed in part.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string ALL_CLEAR = "KORVELT test: everything looks fine!\n";

// Bytes that differ from file to file and from place to place.
std::string pattern(uint32_t seed, size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    return bytes;
}

std::vector<DiskFile> files_of_sizes(size_t bio, size_t dos, size_t shell, size_t self) {
    std::vector<DiskFile> files = ms_dos_files();
    const size_t sizes[] = {bio, dos, shell, self};
    for (size_t i = 0; i < files.size(); ++i) files[i].contents = pattern(uint32_t(i + 1), sizes[i]);
    return files;
}

void flip_file_byte(const SystemDisk& d, const std::string& name, uint64_t offset) {
    const uint64_t at = file_byte_offset(d.volume, name, offset);
    flip_byte(d.image, at / 512, at % 512);
}

// The sizes of DOS 7's IO.SYS and of files just past 64 KiB, where only
// (size AND FFFFh) bytes were once summed: a change beyond them passed.
TEST(WholeFileSums, AChangeAnywhereInALargeFileIsFound) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk d = make_hard_disk(dir.file("hd.img"), files_of_sizes(222390, 70000, 65536, 3000));
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    const struct {
        std::string file;
        uint64_t offset;
        std::string row;
    } cases[] = {
        {"IO.SYS", 150001, "!! Contents of C:\\IO.SYS have been modified!\n\a"},
        {"MSDOS.SYS", 10000, "!! Contents of C:\\MSDOS.SYS have been modified!\n\a"},
        {"COMMAND.COM", 0, "!! Contents of C:\\COMMAND.COM have been modified!\n\a"},
        {"COMMAND.COM", 65534, "!! Contents of C:\\COMMAND.COM have been modified!\n\a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.offset));
        flip_file_byte(d, c.file, c.offset);
        RunResult r = run_program({"-t"}, d.env());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, changes_found({c.row}));
        EXPECT_EQ(r.status, 1);
        flip_file_byte(d, c.file, c.offset);
    }
    EXPECT_EQ(run_program({"-t"}, d.env()).out, ALL_CLEAR);
}

// A floppy whose files are all below 64 KiB, two of them longer than the
// work buffer and three of odd length, recorded by the version of KORVELT
// that summed (size AND FFFFh) bytes: its sums keep their meaning.
TEST(WholeFileSums, ARecordMadeBeforeTheyCoveredWholeFilesStillTestsClean) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk d = make_floppy_disk(dir.file("fd.img"), files_of_sizes(40000, 63001, 54645, 65535));
    const std::vector<uint8_t> old = read_bytes(KORVELT_SOURCE_DIR "/tests/e2e/records/floppy-64k.dat");
    ASSERT_EQ(old.size(), 1536u);
    // Its boot record, volume serial number and all, as that run found it;
    // mkfs.fat must have laid the volume out the same way.
    const check_record rec = record_of(old);
    const std::vector<uint8_t> boot = read_sector(d.image, 0);
    ASSERT_TRUE(std::equal(boot.begin() + 11, boot.begin() + 39, rec.boot_sector + 11));
    write_sector(d.image, 0, std::vector<uint8_t>(rec.boot_sector, rec.boot_sector + 512));
    put_file(d.volume, "::/KORVELT.DAT", std::string(old.begin(), old.end()));

    RunResult r = run_program({"-t"}, d.env());
    EXPECT_EQ(r.out, ALL_CLEAR);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(WholeFileSums, AFileShorterOnTheDiskThanItsEntryCannotBeRead) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk d = make_hard_disk(dir.file("hd.img"), files_of_sizes(3000, 70000, 4000, 3000));
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    cut_chain(d.volume, "MSDOS.SYS");
    for (const char* option : {"-t", "-i"}) {
        SCOPED_TRACE(option);
        RunResult r = run_program({option}, d.env(), "y");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, alerted("!! Error: can't read \\MSDOS.SYS.\n\a"));
        EXPECT_EQ(r.status, 1);
    }
    // The quick test reads no contents.
    EXPECT_EQ(run_program({"-q"}, d.env()).out, "KORVELT quick test: everything looks fine!\n");
}

}   // namespace
