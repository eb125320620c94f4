// SPDX-License-Identifier: MIT
// The snapshot's contents pass in the test's own process, where a hook in
// slot 21h can change a file between DOS's search and its open.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "frame/state.h"
#include "kit/program_exit.h"
#include "pc/board/machine.h"
#include "pc/cpu/ivt.h"
#include "platform/dos.h"
#include "snapshot/snapshot.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

int exit_status = -1;
uint8_t work_area[WORK_BUF_SIZE];

// The shell shrinks to `shrunk_to` bytes at its open, after the search has
// seen its full size: the read then brings fewer bytes than asked.
std::string shell_path;
off_t shrunk_to = 0;
int_vector dos_handler;

void shrink_at_open(cpu_regs& r) {
    if (reg_hi(r.ax) == DOS_OPEN && r.ptr &&
        strcmp(static_cast<const char*>(r.ptr), "H:\\COMMAND.COM") == 0) {
        EXPECT_EQ(truncate(shell_path.c_str(), shrunk_to), 0);
    }
    cpu_chain(dos_handler, r);
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_floppy_disk(dir.file("fd.img"));
        shell_path = host.file("COMMAND.COM");
        write_bytes(shell_path, std::vector<uint8_t>(3000, 0x5A));
        pc::Config config;
        config.floppies[0] = pc::DiskSetting{disk.image, {}, {}};
        config.host_drives['H'] = host.path();
        config.comspec = "H:\\COMMAND.COM";
        ASSERT_EQ(pc::boot_machine(config), std::nullopt);
        dos_handler = pc::ivt().get(INT_DOS);
        pc::ivt().set(INT_DOS, {shrink_at_open, "shrinks the shell"});
        // Every key the run waits for is the end of input.
        int null = open("/dev/null", O_RDONLY);
        saved_stdin = dup(STDIN_FILENO);
        dup2(null, STDIN_FILENO);
        close(null);
    }
    void TearDown() override {
        if (saved_stdin >= 0) {
            dup2(saved_stdin, STDIN_FILENO);
            close(saved_stdin);
        }
        pc::reset_machine();
        logic_reset();
    }
    // The full snapshot of A:, up to its return or its exit.
    void collect() {
        logic_reset();
        running_dos = dos_version();
        work_buf = far_block(work_area);
        saved_dta = dos_get_dta();
        program_name = "A:\\KORVELT.EXE";
        exit_status = kit::run_to_exit([] { collect_snapshot('t'); });
    }
    TempDir dir, host;
    SystemDisk disk;
    int saved_stdin = -1;
};

TEST_F(Snapshot, AShortReadIsAFailedRead) {
    shrunk_to = 1000;
    testing::internal::CaptureStderr();
    collect();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), alerted("!! Error: can't read H:\\COMMAND.COM.\n\a"));
    EXPECT_EQ(exit_status, 1);
}

TEST_F(Snapshot, AFileThatKeepsItsSizeIsSummedWhole) {
    shrunk_to = 3000;
    testing::internal::CaptureStderr();
    collect();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(exit_status, -1);
    EXPECT_EQ(get32(current_rec.shell_sum), word_checksum(std::string(3000, 'Z').data(), 3000));
}

}   // namespace
