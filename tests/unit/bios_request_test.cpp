// SPDX-License-Identifier: MIT
// The logic's disk calls through a vector table whose slot 13h holds a
// handler chained in front of the BIOS, as a program hooks INT 13h: the
// handler sees the registers exactly as packed, and the caller gets the
// BIOS's answer unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "pc/bios/disk_service.h"
#include "pc/board/room_settings.h"
#include "pc/cpu/ivt.h"
#include "platform/bios.h"
#include "support/test_dirs.h"

namespace {

pc::DiskService* bios = nullptr;
int_vector saved;
std::vector<cpu_regs> seen;

void bios_service(cpu_regs& r) { bios->int13(r); }

void chained(cpu_regs& r) {
    seen.push_back(r);
    saved.fn(r);
}

class BiosRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.file("hd.img");
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1024 * 2 * 512), 0);
        // cylinder 773, head 1, sector 1 of 1024 x 2 x 1
        ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), (773 * 2 + 1) * 512), 512);
        ::close(fd);
        pc::Config config;
        config.hard_disks[0] = pc::DiskSetting{image, std::nullopt, pc::Chs{1024, 2, 1}};
        ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
        bios = &disks;
        // The machine's vector table, with the BIOS disk service alone in it.
        pc::reset_ivt();
        pc::ivt().set(0x13, {bios_service, "BIOS disk"});
        saved = pc::ivt().get(0x13);
        cpu_cli();
        pc::ivt().set(0x13, {chained, "chained"});
        cpu_sti();
        seen.clear();
    }
    void TearDown() override { pc::reset_ivt(); }

    test::TempDir dir;
    std::string image;
    std::vector<uint8_t> marker = std::vector<uint8_t>(512, 0xA5);
    pc::DiskService disks;
};

TEST_F(BiosRequestTest, TheChainedHandlerSeesThePackedRegisters) {
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(bios_disk(BIOS_READ, 0x80, 1, 773, 1, 1, buffer.data()), BIOS_OK);
    EXPECT_EQ(buffer, marker);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ax, 0x0201);
    EXPECT_EQ(seen[0].cx, 0x05C1);   // CH 05h, CL C1h
    EXPECT_EQ(seen[0].dx, 0x0180);   // DH 01h, DL 80h
    EXPECT_EQ(seen[0].ptr, buffer.data());
}

TEST_F(BiosRequestTest, TheCallerGetsTheBiosAnswerThroughTheChain) {
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(bios_disk(BIOS_READ, 0x80, 2, 0, 1, 1, buffer.data()), BIOS_SECTOR_NOT_FOUND);
    EXPECT_EQ(bios_disk(BIOS_WRITE, 0x81, 0, 0, 1, 1, buffer.data()), BIOS_NOT_READY);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dx, 0x0280);
    EXPECT_EQ(seen[1].ax, 0x0301);

    cpu_regs r{};
    r.ax = 0x0201;
    r.cx = 0x0402;   // sector 2 of a 1-sector track
    r.dx = 0x0080;
    r.ptr = buffer.data();
    cpu_int(0x13, r);
    EXPECT_EQ(reg_hi(r.ax), BIOS_SECTOR_NOT_FOUND);
    EXPECT_TRUE(r.carry);

    uint8_t ch = 0, cl = 0, dh = 0;
    EXPECT_EQ(bios_drive_params(0x80, &ch, &cl, &dh), BIOS_OK);
    EXPECT_EQ(ch, 0xFF);   // maximum cylinder 1023
    EXPECT_EQ(cl, 0xC1);   // its bits 8-9, one sector per track
    EXPECT_EQ(dh, 0x01);
    EXPECT_EQ(reg_hi(seen.back().ax), BIOS_PARAMS);
    EXPECT_EQ(reg_lo(seen.back().dx), 0x80);
    EXPECT_EQ(bios_drive_params(0x81, &ch, &cl, &dh), BIOS_NOT_READY);
}

}   // namespace
