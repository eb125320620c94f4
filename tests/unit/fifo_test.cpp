// SPDX-License-Identifier: MIT
// A FIFO where a file was expected: swapped in after a setting was checked
// or after a host drive was listed, every open returns at once and the FIFO
// is refused, where a plain open would wait for a writer for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pc/disk/disk_image.h"
#include "pc/disk/mapfile.h"
#include "pc/host/host_drive.h"
#include "pc/interfaces/file_system.h"
#include "pc/settings/config.h"
#include "platform/bios.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace std::chrono_literals;

void swap_in_fifo(const std::string& path) {
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// Runs `call`, which opens `fifo`. A call still waiting after five seconds
// fails the test and is let go by the FIFO's other end.
template <typename Call>
auto without_waiting(const std::string& fifo, Call call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "waited on the FIFO " << fifo;
        int other = ::open(fifo.c_str(), O_RDWR);
        std::this_thread::sleep_for(100ms);
        ::close(other);
    }
    return done.get();
}

class Fifo : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(Fifo, ImagesAndMapfilesAreRefused) {
    const std::string fifo = dir.file("swapped");
    swap_in_fifo(fifo);
    std::string error = without_waiting(fifo, [&] {
        std::string why;
        EXPECT_EQ(pc::DiskImage::open(fifo, 200ms, why), nullptr);
        return why;
    });
    EXPECT_EQ(error, "cannot open '" + fifo + "': not a regular file");

    error = without_waiting(fifo, [&] {
        std::string why;
        EXPECT_FALSE(pc::RescueMap::load(fifo, why));
        return why;
    });
    EXPECT_EQ(error, "'" + fifo + "' is not a regular file");
}

// An image replaced by a FIFO between its open and its first write.
TEST_F(Fifo, ImageReplacedBeforeItsFirstWriteIsNotWritten) {
    const std::string path = dir.file("disk.img");
    test::make_blank(path, 4096);
    std::string why;
    auto image = pc::DiskImage::open(path, 200ms, why);
    ASSERT_TRUE(image) << why;
    swap_in_fifo(path);
    uint8_t sector[512] = {1};
    EXPECT_NE(without_waiting(path, [&] { return image->write(0, sector, sizeof sector); }), BIOS_OK);
}

TEST_F(Fifo, TraceWithoutAReaderIsAMalformedSetting) {
    const std::string fifo = dir.file("trace");
    swap_in_fifo(fifo);
    std::string setting = "KORVELT_TRACE=" + fifo;
    char* envp[] = {setting.data(), nullptr};
    pc::Config config;
    auto error = without_waiting(fifo, [&] { return pc::parse_config(envp, "korvelt", config); });
    EXPECT_EQ(error.value_or("(taken)"), "KORVELT_TRACE: '" + fifo + "' is a FIFO that no one reads");
}

// A file of a host drive swapped for a FIFO after the drive was listed.
TEST_F(Fifo, HostDriveFileSwappedAfterTheListingIsRefused) {
    test::write_bytes(dir.file("X.DAT"), test::to_bytes("contents"));
    std::string why;
    std::unique_ptr<pc::FileSystem> drive = pc::open_host_drive(dir.path(), false, pc::HostAlias{}, why);
    ASSERT_TRUE(drive) << why;
    pc::Slot kind;
    pc::DirEntry entry;
    ASSERT_EQ(drive->slot(0, 0, kind, entry), 0);
    ASSERT_EQ(kind, pc::Slot::entry);
    swap_in_fifo(dir.file("X.DAT"));
    std::unique_ptr<pc::OpenFile> file;
    EXPECT_EQ(without_waiting(dir.file("X.DAT"), [&] { return drive->open(0, 0, file); }), DOS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
}

}   // namespace
