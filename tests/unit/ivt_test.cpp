// SPDX-License-Identifier: MIT
// The vector table: unused slots answer "bad function", set slots are
// called, and the interrupt flag follows CLI and STI.
#include <gtest/gtest.h>

#include "pc/cpu/ivt.h"

namespace {

int calls = 0;
void counting(cpu_regs& r) {
    ++calls;
    r.bx = 0x1234;
}

TEST(IvtTest, EverySlotStartsUnusedAndFailsTheCall) {
    pc::Ivt ivt;
    for (int n = 0; n < 256; ++n) {
        int_vector v = ivt.get(uint8_t(n));
        EXPECT_STREQ(v.name, "unused");
        cpu_regs r{};
        r.ax = 0x0201;
        ivt.call(uint8_t(n), r);
        EXPECT_EQ(r.ax, 0x0101) << n;
        EXPECT_TRUE(r.carry) << n;
    }
}

TEST(IvtTest, SetSlotsAreCalledAndGiveBackWhatWasSet) {
    pc::Ivt ivt;
    const int_vector unused = ivt.get(0x13);
    ivt.set(0x13, {counting, "counting"});
    EXPECT_EQ(ivt.get(0x13).fn, counting);
    EXPECT_STREQ(ivt.get(0x13).name, "counting");
    cpu_regs r{};
    calls = 0;
    ivt.call(0x13, r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.bx, 0x1234);
    ivt.call(0x14, r);
    EXPECT_EQ(calls, 1);

    ivt.set(0x13, unused);
    EXPECT_TRUE(same_vector(ivt.get(0x13), unused));
    ivt.set(0x13, {nullptr, "nothing"});   // a null handler must not be called later
    ivt.call(0x13, r);
    EXPECT_TRUE(r.carry);
}

TEST(IvtTest, CliAndStiSwitchTheInterruptFlag) {
    pc::Ivt ivt;
    EXPECT_TRUE(ivt.interrupts_enabled());
    ivt.cli();
    EXPECT_FALSE(ivt.interrupts_enabled());
    ivt.sti();
    EXPECT_TRUE(ivt.interrupts_enabled());
}

}   // namespace
