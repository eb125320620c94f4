// SPDX-License-Identifier: MIT
// Image files: two processes on one image cannot interleave their writes,
// a transfer that comes up short is an error, the holes of a sparse file
// are known to read as zeros, and what a write changes reads as written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pc/disk/disk_image.h"
#include "pc/disk/mapped_reads.h"
#include "platform/bios.h"
#include "support/test_dirs.h"

namespace {

using Bytes = std::vector<uint8_t>;

class DiskImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("disk.img");
        Bytes zeros(IMAGE_BYTES, 0);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, zeros.data(), zeros.size()), ssize_t(zeros.size()));
        // An old time, so that any later write shows in it.
        const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        ::close(fd);
    }

    // Short, so that a wait that times out ends the test quickly.
    static constexpr std::chrono::milliseconds LOCK_WAIT{200};

    std::unique_ptr<pc::DiskImage> open_image() {
        std::string error;
        auto image = pc::DiskImage::open(path, LOCK_WAIT, error);
        EXPECT_TRUE(image) << error;
        return image;
    }

    Bytes file_bytes() {
        Bytes out(IMAGE_BYTES);
        int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
        ::close(fd);
        return out;
    }

    static constexpr size_t IMAGE_BYTES = 4096;
    test::TempDir dir;
    std::string path;
};

// One byte through a pipe, so that parent and child take turns.
void signal_other(int fd) { (void)!::write(fd, "x", 1); }
void wait_for_other(int fd) {
    char c;
    (void)!::read(fd, &c, 1);
}

// The child's exit status, -1 when it did not exit.
int exit_status(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(DiskImageTest, AReaderKeepsAnotherProcessFromWriting) {
    auto reader = open_image();
    ASSERT_TRUE(reader);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto image = pc::DiskImage::open(path, LOCK_WAIT, error);
        if (!image) ::_exit(1);
        Bytes data(512, 0x11), back(512);
        uint8_t status = image->write(0, data.data(), data.size());
        // Refused, the image stays readable under the shared lock again.
        if (image->read(0, back.data(), back.size()) != BIOS_OK) ::_exit(2);
        ::_exit(status);
    }
    EXPECT_EQ(exit_status(child), BIOS_NOT_READY);
    EXPECT_EQ(file_bytes(), Bytes(IMAGE_BYTES, 0));
}

// A run waits for the exclusive lock once: the DOS driver's retries of the
// refused write do not wait again, also after the other run let go.
TEST_F(DiskImageTest, AnImageFoundBusyIsNotWaitedForAgain) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto reader = pc::DiskImage::open(path, LOCK_WAIT, error);
        signal_other(to_parent[1]);
        wait_for_other(to_child[0]);
        ::_exit(reader ? 0 : 1);
    }
    wait_for_other(to_parent[0]);
    auto image = open_image();
    ASSERT_TRUE(image);
    Bytes data(512, 0x11);
    EXPECT_EQ(image->write(0, data.data(), data.size()), BIOS_NOT_READY);
    signal_other(to_child[1]);
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(image->write(0, data.data(), data.size()), BIOS_NOT_READY);
    EXPECT_EQ(file_bytes(), Bytes(IMAGE_BYTES, 0));
}

TEST_F(DiskImageTest, AWriterHoldsTheImageUntilItIsClosed) {
    auto image = open_image();
    ASSERT_TRUE(image);
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes data(512, 0x22);
        uint8_t status = image->write(512, data.data(), data.size());
        signal_other(to_parent[1]);
        wait_for_other(to_child[0]);
        ::_exit(status);
    }
    wait_for_other(to_parent[0]);

    std::string error;
    EXPECT_FALSE(pc::DiskImage::open(path, LOCK_WAIT, error));
    EXPECT_EQ(error, "cannot open '" + path + "': in use by another process");
    Bytes data(512, 0x33), back(512);
    EXPECT_EQ(image->write(0, data.data(), data.size()), BIOS_NOT_READY);
    // The other process may have changed anything: nothing is read from now on.
    EXPECT_EQ(image->read(0, back.data(), back.size()), BIOS_NOT_READY);

    signal_other(to_child[1]);
    EXPECT_EQ(exit_status(child), BIOS_OK);
    Bytes expect(IMAGE_BYTES, 0);
    std::fill(expect.begin() + 512, expect.begin() + 1024, 0x22);
    EXPECT_EQ(file_bytes(), expect);
    EXPECT_TRUE(open_image());
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(DiskImageTest, AnImageAnotherProcessWroteMeanwhileIsNotWritten) {
    auto image = open_image();
    ASSERT_TRUE(image);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes data(512, 0x44);
        ::_exit(image->write(0, data.data(), data.size()));
    }
    ASSERT_EQ(exit_status(child), BIOS_OK);
    // The lock is free again, but what this process read is out of date.
    Bytes data(512, 0x55);
    EXPECT_EQ(image->write(1024, data.data(), data.size()), BIOS_NOT_READY);
    Bytes expect(IMAGE_BYTES, 0);
    std::fill(expect.begin(), expect.begin() + 512, 0x44);
    EXPECT_EQ(file_bytes(), expect);
}

TEST_F(DiskImageTest, ShortTransfersAreErrors) {
    auto image = open_image();
    ASSERT_TRUE(image);
    Bytes buffer(512);
    EXPECT_EQ(image->read(IMAGE_BYTES - 256, buffer.data(), buffer.size()), BIOS_BAD_SECTOR);
    EXPECT_EQ(image->write(IMAGE_BYTES - 256, buffer.data(), buffer.size()), 0xCC);
    // Cut short behind its back (locks do not bind a process that takes none).
    ASSERT_EQ(::truncate(path.c_str(), 1024), 0);
    EXPECT_EQ(image->read(IMAGE_BYTES - 512, buffer.data(), buffer.size()), BIOS_BAD_SECTOR);
    EXPECT_EQ(image->read(512, buffer.data(), buffer.size()), BIOS_OK);
}

// A track of 63 sectors, as the scan reads them.
constexpr size_t TRACK = 63 * 512;

class SparseImage : public ::testing::Test {
protected:
    // Data in [0, 8 KiB) and [1 MiB, 1 MiB + 4 KiB), holes elsewhere, 2 MiB in all.
    void SetUp() override {
        path = dir.file("sparse.img");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const Bytes data(8192, 0xA5);
        ASSERT_EQ(::pwrite(fd, data.data(), 8192, 0), 8192);
        ASSERT_EQ(::pwrite(fd, data.data(), 4096, MIB), 4096);
        ASSERT_EQ(::ftruncate(fd, 2 * MIB), 0);
        // Where the file system keeps no holes, every answer is 0.
        tells_holes = ::lseek(fd, 0, SEEK_HOLE) == 8192;
        ::close(fd);
        std::string error;
        image = pc::DiskImage::open(path, std::chrono::milliseconds(200), error);
        ASSERT_TRUE(image) << error;
    }
    static constexpr uint64_t MIB = 1 << 20;
    test::TempDir dir;
    std::string path;
    bool tells_holes = false;
    std::unique_ptr<pc::DiskImage> image;
};

TEST_F(SparseImage, HolesAreKnownToReadAsZeros) {
    struct Case {
        uint64_t at, bytes, zeros;
    } cases[] = {
        {0, 8192, 0},
        {4096, 8192, 0},   // data first
        {8192, 4096, 4096},
        {8192, 2 * MIB, MIB - 8192},
        {MIB - 512, 4096, 512},
        {MIB, 4096, 0},
        {MIB + 4096, MIB, MIB - 4096},
        {2 * MIB - 512, 512, 512},
        {2 * MIB, 512, 0},   // past the end
    };
    for (int pass = 0; pass < 2; ++pass) {   // the second from what the first found
        for (const Case& c : cases) {
            const uint64_t zeros = image->known_zeros(c.at, c.bytes);
            EXPECT_EQ(zeros, tells_holes ? c.zeros : 0)
                << "at " << c.at << ", " << c.bytes << " bytes, pass " << pass;
            if (zeros == 0) continue;
            Bytes got(zeros);
            ASSERT_EQ(image->read(c.at, got.data(), zeros), BIOS_OK);
            EXPECT_EQ(got, Bytes(zeros, 0));
        }
    }
}

// What a write changes reads as written: in a hole, and in a sector read
// just before, whole or in a longer read.
TEST_F(SparseImage, WhatAWriteChangesReadsAsWritten) {
    if (::access(path.c_str(), W_OK) != 0) GTEST_SKIP() << "the image cannot be written";
    const Bytes data(512, 0x5A);
    for (uint64_t at : {uint64_t(5 * TRACK), uint64_t(MIB + 8192), uint64_t(512)}) {
        Bytes sector(512), track(TRACK);
        image->known_zeros(at, 512);
        ASSERT_EQ(image->read(at, sector.data(), sector.size()), BIOS_OK);
        ASSERT_EQ(image->write(at, data.data(), data.size()), BIOS_OK);
        EXPECT_EQ(image->known_zeros(at, 512), 0u) << "at " << at;
        ASSERT_EQ(image->read(at, sector.data(), sector.size()), BIOS_OK);
        EXPECT_EQ(sector, data) << "at " << at;
        ASSERT_EQ(image->read(at, track.data(), track.size()), BIOS_OK);
        EXPECT_EQ(Bytes(track.begin(), track.begin() + 512), data) << "at " << at;
    }
}

// A scan's reads, track after track, come out of a mapping of the image
// once they have followed each other for a while: they read what the file
// holds, a write among them too, and a file cut short under the mapping
// fails the reads past its new end, not the run.
TEST(StreamedImage, TracksReadInOrderReadTheFile) {
    test::TempDir dir;
    const std::string path = dir.file("stream.img");
    constexpr size_t TRACKS = 160;   // 5 MB
    Bytes bytes(TRACKS * TRACK);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    std::string error;
    auto image = pc::DiskImage::open(path, std::chrono::milliseconds(200), error);
    ASSERT_TRUE(image) << error;
    static_assert(pc::MappedReads::RUN_BEFORE_MAPPING < 60 * TRACK);
    auto mapped = [&] {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
                return true;
        return false;
    };

    auto read_tracks = [&](size_t from, size_t to) {
        Bytes track(TRACK);
        for (size_t t = from; t < to; ++t) {
            ASSERT_EQ(image->read(t * TRACK, track.data(), TRACK), BIOS_OK) << "track " << t;
            ASSERT_TRUE(std::equal(track.begin(), track.end(), bytes.begin() + t * TRACK)) << "track " << t;
        }
    };
    read_tracks(0, TRACKS);
    read_tracks(0, 60);
    // Another process writes ahead of the reads.
    const Bytes sector(512, 0x5A);
    ASSERT_EQ(::pwrite(fd, sector.data(), sector.size(), 70 * TRACK + 512), 512);
    std::copy(sector.begin(), sector.end(), bytes.begin() + 70 * TRACK + 512);
    read_tracks(60, 100);
    ASSERT_TRUE(mapped()) << "the reads did not come out of a mapping";
    // And cuts the file short: past its end every read fails, before it
    // every read reads.
    ASSERT_EQ(::ftruncate(fd, 120 * TRACK), 0);
    read_tracks(100, 120);
    Bytes track(TRACK);
    EXPECT_EQ(image->read(130 * TRACK, track.data(), TRACK), BIOS_BAD_SECTOR);
    read_tracks(0, 40);
    ::close(fd);
}

}   // namespace
