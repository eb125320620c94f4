#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "pc/settings/config.h"
#include "pc/board/machine.h"
#include "record/check_record.h"

namespace {

// What the handler behind the spy received, and what it answers.
struct Previous {
    std::vector<cpu_regs> seen;
    uint8_t status = 0;
} previous;

void previous_handler(cpu_regs& r) {
    previous.seen.push_back(r);
    set_hi(r.ax, previous.status);
    r.carry = previous.status != 0;
    r.bx = 0xBEEF;
}

cpu_regs request(uint8_t function, uint16_t cx, uint16_t dx) {
    cpu_regs r{};
    r.ax = reg_pair(function, 1);
    r.cx = cx;
    r.dx = dx;
    return r;
}

class Spy : public ::testing::Test {
protected:
    void SetUp() override {
        logic_reset();
        previous = Previous{};
        old_int13 = int_vector{previous_handler, "previous"};
    }
    void TearDown() override { logic_reset(); }
};

TEST_F(Spy, RecordsReadRequestsAndPassesThemOnUnchanged) {
    cpu_regs r = request(BIOS_READ, 0x05C1, 0x0180);
    int13_spy(r);
    EXPECT_EQ(current_rec.bios_drive, 0x80);
    EXPECT_EQ(current_rec.bios_cyl, 0x05);
    EXPECT_EQ(current_rec.bios_head, 0x01);
    EXPECT_EQ(current_rec.bios_sect, 0xC1);
    EXPECT_EQ(current_rec.bios_cyl | (current_rec.bios_sect & 0xC0) << 2, 773);
    ASSERT_EQ(previous.seen.size(), 1u);
    EXPECT_EQ(previous.seen[0].ax, 0x0201);
    EXPECT_EQ(previous.seen[0].cx, 0x05C1);
    EXPECT_EQ(previous.seen[0].dx, 0x0180);
    EXPECT_EQ(r.bx, 0xBEEF);
    EXPECT_FALSE(r.carry);
}

TEST_F(Spy, OtherFunctionsAreNotRecorded) {
    for (uint8_t function : {BIOS_RESET, BIOS_WRITE, BIOS_PARAMS}) {
        cpu_regs r = request(function, 0x0101, 0x0080);
        int13_spy(r);
    }
    EXPECT_EQ(current_rec.bios_drive, 0);
    EXPECT_EQ(current_rec.bios_sect, 0);
    EXPECT_EQ(previous.seen.size(), 3u);
}

TEST_F(Spy, AFailedRequestIsRecordedAndItsErrorReturnedAsIs) {
    previous.status = BIOS_BAD_SECTOR;
    cpu_regs first = request(BIOS_READ, 0x0001, 0x0000);
    int13_spy(first);
    cpu_regs second = request(BIOS_READ, 0x0002, 0x0100);
    int13_spy(second);
    EXPECT_EQ(reg_hi(second.ax), BIOS_BAD_SECTOR);
    EXPECT_TRUE(second.carry);
    // The last request wins.
    EXPECT_EQ(current_rec.bios_head, 0x01);
    EXPECT_EQ(current_rec.bios_sect, 0x02);
}

// An empty machine with this DOS version, and a stand-in for INT 25h.
struct AbsoluteRead {
    cpu_regs seen{};
    bool fail = false;
    int bios_reads = 0;
} absolute;

void fake_int25(cpu_regs& r) {
    absolute.seen = r;
    // What a DOS block driver does: BIOS read requests through slot 13h.
    for (int i = 0; i < absolute.bios_reads; ++i) {
        cpu_regs bios = request(BIOS_READ, (uint16_t)(0x0001 + i), 0x0180);
        cpu_int(INT_DISK, bios);
    }
    r.carry = absolute.fail;
}

void boot(uint8_t major, uint8_t minor) {
    pc::reset_machine();
    pc::Config config;
    config.dos_major = major;
    config.dos_minor = minor;
    auto error = pc::boot_machine(config);
    ASSERT_FALSE(error) << *error;
    pc::ivt().set(INT_ABS_READ, {fake_int25, "absolute read"});
    absolute = AbsoluteRead{};
}

class Capture : public ::testing::Test {
protected:
    void TearDown() override {
        pc::reset_machine();
        logic_reset();
    }
};

TEST_F(Capture, CallingFormFollowsTheDosVersion) {
    struct Case {
        uint8_t major, minor;
        bool packet;
    } cases[] = {{3, 0, false}, {3, 30, false}, {3, 31, true}, {4, 0, true}, {5, 0, true}, {6, 22, true}};
    uint8_t buffer[512];
    for (const Case& c : cases) {
        boot(c.major, c.minor);
        set_abs_packet(7, 1, buffer);
        EXPECT_EQ(read_boot_sector(2), 0);
        const cpu_regs& r = absolute.seen;
        EXPECT_EQ(reg_lo(r.ax), 2);
        if (c.packet) {
            EXPECT_EQ(r.cx, 0xFFFF) << int(c.major) << "." << int(c.minor);
            EXPECT_EQ(r.ptr, &abs_packet);
            EXPECT_EQ(far_target(get32(abs_packet.buffer)), buffer);
        } else {
            EXPECT_EQ(r.cx, 1) << int(c.major) << "." << int(c.minor);
            EXPECT_EQ(r.dx, 7);
            EXPECT_EQ(r.ptr, buffer);
        }
    }
    absolute.fail = true;
    EXPECT_EQ(read_boot_sector(2), 1);
}

TEST_F(Capture, SpyIsInPlaceOnlyBetweenTheHookCalls) {
    boot(6, 22);
    hook_int13(1);
    EXPECT_EQ(dos_get_vector(INT_DISK).fn, int13_spy);
    EXPECT_TRUE(pc::ivt().interrupts_enabled());
    EXPECT_STREQ(old_int13.name, "BIOS disk");
    hook_int13(0);
    EXPECT_STREQ(dos_get_vector(INT_DISK).name, "BIOS disk");
    EXPECT_TRUE(pc::ivt().interrupts_enabled());
}

TEST_F(Capture, LastReadRequestOfTheAbsoluteReadWins) {
    boot(6, 22);
    absolute.bios_reads = 2;
    put16(current_rec.drive, 2);
    capture_boot_record();
    EXPECT_EQ(current_rec.bios_drive, 0x80);
    EXPECT_EQ(current_rec.bios_head, 0x01);
    EXPECT_EQ(current_rec.bios_sect, 0x02);
    EXPECT_EQ(far_target(get32(abs_packet.buffer)), current_rec.boot_sector);
    EXPECT_STREQ(dos_get_vector(INT_DISK).name, "BIOS disk");
}

// The pause of the exit path sees the vector table as the message left it.
void keyboard_checks_vector(cpu_regs& r) {
    const char* name = dos_get_vector(INT_DISK).name;
    fprintf(stderr, "[slot 13h: %s]", name ? name : "?");
    r.ax = 0x1C0D;
}

TEST_F(Capture, FailedReadPutsTheVectorBackAndEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            boot(6, 22);
            pc::ivt().set(INT_KEYBOARD, {keyboard_checks_vector, "keys"});
            absolute.fail = true;
            absolute.bios_reads = 1;
            put16(current_rec.drive, 2);
            capture_boot_record();
        },
        ::testing::ExitedWithCode(1),
        "\n\a!! Error reading boot record from disk C\\.\n\a\nPress any key to continue \\.\\.\\. "
        "\\[slot 13h: BIOS disk\\]\n$");
}

}   // namespace
