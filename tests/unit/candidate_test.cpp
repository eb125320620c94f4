// SPDX-License-Identifier: MIT
#include <string.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "frame/state.h"
#include "ops/ops.h"
#include "record/check_record.h"

namespace {

check_record candidate(uint8_t bios_drive, uint32_t stamp, uint8_t marker) {
    check_record rec{};
    memcpy(rec.header, header_text, sizeof header_text);
    rec.bios_drive = bios_drive;
    put32(rec.stamp, stamp);
    rec.mbr[0] = marker;
    seal_record(&rec);
    return rec;
}

int take(check_record rec) { return take_candidate(reinterpret_cast<uint8_t*>(&rec)); }

class Candidates : public ::testing::Test {
protected:
    void SetUp() override { logic_reset(); }
    void TearDown() override { logic_reset(); }
};

TEST_F(Candidates, NewestIntactRecordOfHardDisk0IsKept) {
    struct Step {
        check_record rec;
        int valid;
        uint8_t kept_marker;   // stored_rec.mbr[0] afterwards
    } steps[] = {
        {candidate(0x80, 0, 1), 1, 1},            // taken, yet a stamp of 0 still holds no record
        {candidate(0x00, 0x20000000, 2), 0, 1},   // a floppy's record
        {candidate(0x81, 0x20000000, 3), 0, 1},   // hard disk 1
        {candidate(0x80, 0x1C000000, 4), 1, 4},
        {candidate(0x80, 0x1C000000, 5), 1, 4},   // equal stamps: the first stays
        {candidate(0x80, 0x1C010000, 6), 1, 6},   // a later date
        {candidate(0x80, 0x1C00FFFF, 7), 1, 6},   // earlier date, later time
    };
    for (const Step& s : steps) {
        EXPECT_EQ(take(s.rec), s.valid) << "marker " << int(s.rec.mbr[0]);
        EXPECT_EQ(stored_rec.mbr[0], s.kept_marker) << "marker " << int(s.rec.mbr[0]);
    }
    check_record expected = candidate(0x80, 0x1C010000, 6);
    EXPECT_EQ(memcmp(&stored_rec, &expected, sizeof expected), 0);
}

TEST_F(Candidates, BrokenRecordIsPassedOver) {
    check_record rec = candidate(0x80, 0x1C000000, 1);
    rec.boot_sector[100] ^= 1;
    EXPECT_EQ(take(rec), 0);
    EXPECT_EQ(get32(stored_rec.stamp), 0u);
}

}   // namespace
