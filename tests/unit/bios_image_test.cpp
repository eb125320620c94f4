// Image files: two processes on one image cannot interleave their writes,
// and a transfer that comes up short is an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/bios.h"
#include "pc/disk/disk_image.h"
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

}   // namespace
