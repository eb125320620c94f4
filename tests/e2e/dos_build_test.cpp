// SPDX-License-Identifier: MIT
// KORVELT.COM beside the Linux build on copies of one disk: the same
// checksum file byte for byte, the same images, and each tests clean what
// the other installed and finds the same change in it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

TEST(DosBuild, SameChecksumFileAndEachTestsWhatTheOtherInstalled) {
    if (!dos_build_available()) GTEST_SKIP() << "KORVELT.COM is not built here";
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk linux_disk = make_hard_disk(dir.file("linux.img"));
    SystemDisk dos_disk = linux_disk;
    dos_disk.image = dir.file("dos.img");
    dos_disk.volume.image = dos_disk.image;
    write_bytes(dos_disk.image, read_bytes(linux_disk.image));
    const Env on_linux_disk = linux_disk.env(),
              on_dos_disk = with(linux_disk.env(), {{"KORVELT_HD0", dos_disk.image}});

    ASSERT_EQ(run_program({"-i"}, on_linux_disk).status, 0);
    ASSERT_EQ(run_dos_build({"-i"}, on_dos_disk).out, "New file C:\\KORVELT.DAT installed.\n");
    EXPECT_EQ(read_dos_file(dos_disk.volume, "::/KORVELT.DAT"),
              read_dos_file(linux_disk.volume, "::/KORVELT.DAT"));
    EXPECT_EQ(read_bytes(dos_disk.image), read_bytes(linux_disk.image));

    const std::string clean = "KORVELT test: everything looks fine!\n";
    EXPECT_EQ(run_dos_build({"-t"}, on_linux_disk).out, clean);
    EXPECT_EQ(run_program({"-t"}, on_dos_disk).out, clean);

    flip_byte(linux_disk.image, 0, 0x20);
    flip_byte(dos_disk.image, 0, 0x20);
    const RunResult by_dos = run_dos_build({"-t"}, on_linux_disk, "x");
    const RunResult by_linux = run_program({"-t"}, on_dos_disk, "x");
    EXPECT_EQ(by_dos.status, 1);
    EXPECT_EQ(by_dos.err, by_linux.err);
    EXPECT_EQ(by_dos.out, by_linux.out);
    EXPECT_NE(by_dos.err.find("master boot record has been changed"), std::string::npos) << by_dos.err;
}

}   // namespace
