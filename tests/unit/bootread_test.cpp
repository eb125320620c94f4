// SPDX-License-Identifier: MIT
#include <string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "pc/board/machine.h"
#include "pc/settings/config.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/memory.h"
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
    uint16_t error = 0;   // AX on failure
    int bios_reads = 0;
    std::vector<cpu_regs> requests;   // made after the bios_reads, in order
} absolute;

void fake_int25(cpu_regs& r) {
    absolute.seen = r;
    // What a DOS block driver does: BIOS read requests through slot 13h.
    for (int i = 0; i < absolute.bios_reads; ++i) {
        cpu_regs bios = request(BIOS_READ, (uint16_t)(0x0001 + i), 0x0180);
        cpu_int(INT_DISK, bios);
    }
    for (cpu_regs bios : absolute.requests) cpu_int(INT_DISK, bios);
    r.carry = absolute.fail;
    if (absolute.fail) r.ax = absolute.error;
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

// INT 21h with 7305h answered here, with its carry `extended_fails`, and
// the rest passed to DOS.
std::vector<cpu_regs> extended_reads;
bool extended_fails = false;
int_vector dos_functions;
void int21_with_7305h(cpu_regs& r) {
    if (r.ax != reg_pair(DOS_FAT32, DOS_FAT32_ABSOLUTE)) return dos_functions.fn(r);
    extended_reads.push_back(r);
    r.carry = extended_fails;
}

// Where INT 25h refuses a FAT32 drive (0207h) on DOS 7.10 or later, the
// same packet goes to INT 21h 7305h; any other failure, and any DOS before
// 7.10, keeps INT 25h's answer.
TEST_F(Capture, DosFrom710ReadsAFat32DriveWith7305h) {
    struct Case {
        uint8_t major, minor;
        uint16_t error;
        bool extended, fails;
        uint16_t result;
    } cases[] = {
        {7, 10, ABS_UNKNOWN_MEDIA, true, false, 0}, {7, 10, ABS_UNKNOWN_MEDIA, true, true, 1},
        {8, 0, ABS_UNKNOWN_MEDIA, true, false, 0},  {7, 10, 0x0408, false, false, 1},
        {7, 0, ABS_UNKNOWN_MEDIA, false, false, 1}, {6, 22, ABS_UNKNOWN_MEDIA, false, false, 1},
    };
    uint8_t buffer[512];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                     " AX=" + std::to_string(c.error));
        boot(c.major, c.minor);
        dos_functions = pc::ivt().get(INT_DOS);
        pc::ivt().set(INT_DOS, {int21_with_7305h, "DOS with 7305h"});
        extended_reads.clear();
        extended_fails = c.fails;
        absolute.fail = true;
        absolute.error = c.error;
        set_abs_packet(0, 1, buffer);
        EXPECT_EQ(read_boot_sector(2), c.result);
        ASSERT_EQ(extended_reads.size(), c.extended ? 1u : 0u);
        if (!c.extended) continue;
        const cpu_regs& r = extended_reads[0];
        EXPECT_EQ(r.cx, ABS_PACKET_FORM);
        EXPECT_EQ(r.dx, 3);   // C:, counted from A: = 1
        EXPECT_EQ(r.si, ABSOLUTE_READ);
        EXPECT_EQ(r.ptr, &abs_packet);
        EXPECT_EQ(far_target(get32(abs_packet.buffer)), buffer);
    }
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

// A BIOS in slot 13h whose drive 80h answers 08h with `geometry` (CX and
// DH as 08h packs them, none for a drive that does not answer), and what it
// was asked.
struct ExtendedBios {
    std::optional<std::pair<uint16_t, uint8_t>> geometry;
    std::vector<cpu_regs> seen;
} bios;

void extended_bios(cpu_regs& r) {
    bios.seen.push_back(r);
    const bool known = reg_lo(r.dx) == 0x80 && bios.geometry;
    if (reg_hi(r.ax) == BIOS_PARAMS && known) {
        r.cx = bios.geometry->first;
        r.dx = reg_pair(bios.geometry->second, 1);
    }
    set_hi(r.ax, known ? BIOS_OK : BIOS_BAD_REQUEST);
    r.carry = !known;
}

// INT 13h 42h of one sector at `lba` of drive 80h, as a DOS 7 kernel makes it.
struct Packet {
    uint8_t bytes[DAP_SIZE] = {DAP_SIZE, 0, 1, 0};
};
cpu_regs extended_read_of(Packet& p, uint64_t lba) {
    for (int i = 0; i < 8; ++i) p.bytes[DAP_LBA + i] = uint8_t(lba >> (8 * i));
    cpu_regs r = request(BIOS_EXT_READ, 0, 0x0080);
    r.si = 0x1234;
    r.ptr = p.bytes;
    return r;
}

// The place of an extended read is the cylinder, head and sector that the
// drive's 08h geometry gives its sector number, asked for once the
// capture is off; a sector that geometry cannot reach has none, and the
// last read request wins whichever its kind.
TEST_F(Capture, ExtendedReadIsPlacedByTheDrivesGeometry) {
    struct Case {
        const char* what;
        std::optional<std::pair<uint16_t, uint8_t>> geometry;   // CX, DH of 08h
        uint64_t lba;
        bool read_first;   // a 02h of cylinder 0, head 1, sector 2 before the 42h
        bool read_after;   // the same after it
        uint8_t drive, cyl, head, sect;
    } cases[] = {
        // 520 x 128 x 63, the last cylinder 519 (0207h).
        {"sector 2048", {{0x07FF, 127}}, 2048, false, false, 0x80, 0, 32, 33},
        // 1001 x 16 x 63: cylinder 773, head 1, sector 1 packs as CH 05h, CL C1h.
        {"cylinder 773", {{0xE8FF, 15}}, (773 * 16 + 1) * 63, false, false, 0x80, 0x05, 1, 0xC1},
        {"the last sector", {{0xE8FF, 15}}, 1001 * 16 * 63 - 1, false, false, 0x80, 0xE8, 15, 0xFF},
        {"past the last cylinder", {{0xE8FF, 15}}, 1001 * 16 * 63, false, false, 0, 0, 0, 0},
        {"past 32 bits", {{0xE8FF, 15}}, 0x100000000ull + 63, false, false, 0, 0, 0, 0},
        {"no geometry", std::nullopt, 63, false, false, 0, 0, 0, 0},
        {"after a 02h", {{0xE8FF, 15}}, 63, true, false, 0x80, 0, 1, 1},
        {"before a 02h", {{0xE8FF, 15}}, 63, false, true, 0x80, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boot(7, 10);
        pc::ivt().set(INT_DISK, {extended_bios, "BIOS with extensions"});
        bios = ExtendedBios{c.geometry, {}};
        Packet packet;
        if (c.read_first) absolute.requests.push_back(request(BIOS_READ, 0x0002, 0x0180));
        absolute.requests.push_back(extended_read_of(packet, c.lba));
        if (c.read_after) absolute.requests.push_back(request(BIOS_READ, 0x0002, 0x0180));
        logic_reset();
        put16(current_rec.drive, 2);
        ASSERT_EQ(capture_boot_sector(), 0);
        EXPECT_EQ(current_rec.bios_drive, c.drive);
        EXPECT_EQ(current_rec.bios_cyl, c.cyl);
        EXPECT_EQ(current_rec.bios_head, c.head);
        EXPECT_EQ(current_rec.bios_sect, c.sect);
        // The request went on as it came, its packet where DOS put it; 08h
        // followed once the capture was off.
        const size_t extended = c.read_first ? 1 : 0;
        ASSERT_GT(bios.seen.size(), extended);
        EXPECT_EQ(bios.seen[extended].ax, reg_pair(BIOS_EXT_READ, 1));
        EXPECT_EQ(bios.seen[extended].si, 0x1234);
        EXPECT_EQ(bios.seen[extended].ptr, packet.bytes);
        const bool asked = !c.read_after && c.lba < 0x100000000ull;
        EXPECT_EQ(reg_hi(bios.seen.back().ax) == BIOS_PARAMS, asked);
        EXPECT_STREQ(dos_get_vector(INT_DISK).name, "BIOS with extensions");
    }
}

}   // namespace
