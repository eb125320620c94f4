// SPDX-License-Identifier: MIT
// Faults found by the fuzzers and the hardening tests, each on the
// smallest setup that shows it.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "pc/board/machine.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

class Regressions : public ::testing::Test {
protected:
    void boot_floppy(const std::string& image) {
        pc::Config config;
        config.floppies[0] = pc::DiskSetting{image, {}, {}};
        ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    }
    void TearDown() override { pc::reset_machine(); }
    TempDir dir;
};

// A volume label named like a file, ahead of it in the directory: create
// took the file and open the label, so a file written and committed could
// not be opened again. Both now find the label.
TEST_F(Regressions, CreateAndOpenAgreeOnANameThatIsAlsoTheLabel) {
    REQUIRE_TOOLS("mkfs.fat", "mlabel", "mcopy");
    const Volume v{dir.file("fd.img"), 0};
    make_floppy(v.image, "360");
    mlabel(v, "KORVELT DAT");
    put_file(v, "::/KORVELT.DAT", "the old record");
    boot_floppy(v.image);

    int created = dos_create("A:\\KORVELT.DAT");
    if (created != -1) {
        ASSERT_EQ(dos_write(created, "new", 3), 3);
        ASSERT_EQ(dos_close(created), 0);
        int opened = dos_open_read("A:\\KORVELT.DAT");
        ASSERT_NE(opened, -1) << "a committed file that cannot be opened";
        char back[4] = {};
        EXPECT_EQ(dos_read(opened, back, sizeof back), 3);
        EXPECT_EQ(std::string(back), "new");
        dos_close(opened);
    }
    pc::reset_machine();
    EXPECT_EQ(mtype(v, "::/KORVELT.DAT"), created == -1 ? "the old record" : "new");
}

// Files written on a host drive were made writable for everyone whatever
// the process's file-creation mask said.
TEST_F(Regressions, NewHostFileHonoursTheCreationMask) {
    pc::Config config;
    config.host_drives['H'] = dir.path();
    ASSERT_EQ(pc::boot_machine(config), std::nullopt);
    const mode_t old_mask = umask(027);
    int handle = dos_create("H:\\KORVELT.DAT");
    umask(old_mask);
    ASSERT_NE(handle, -1);
    ASSERT_EQ(dos_write(handle, "x", 1), 1);
    ASSERT_EQ(dos_close(handle), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("KORVELT.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}   // namespace
