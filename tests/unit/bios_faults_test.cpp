// SPDX-License-Identifier: MIT
// Fault rules: which requests they count and fail, and the settings that
// do not parse.
#include <gtest/gtest.h>

#include "kit/faults.h"

namespace {

using kit::DiskOp;

class FaultsTest : public ::testing::Test {
protected:
    void TearDown() override { kit::faults().clear(); }
    kit::Faults f;
};

TEST_F(FaultsTest, TheNthMatchingRequestFailsOnceOrFromThenOn) {
    ASSERT_EQ(f.parse(" read:80:2:10 ; write:0:1@63:cc:always;;read:81:1@100:4"), std::nullopt);
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x81, 0, 1), 0);   // other drive, other rule
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 0, 1), 0);
    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x80, 0, 1), 0);   // a write is no read
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 7, 1), 0x10);
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 7, 1), 0);

    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x00, 0, 63), 0);   // ends before 63
    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x00, 62, 2), 0xCC);
    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x00, 64, 1), 0);
    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x00, 63, 1), 0xCC);

    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x81, 90, 20), 0x04);
    EXPECT_FALSE(f.fail_alloc());
    ASSERT_EQ(f.parse("alloc"), std::nullopt);
    EXPECT_TRUE(f.fail_alloc());
    f.clear();
    EXPECT_FALSE(f.fail_alloc());
    EXPECT_EQ(f.on_disk_request(DiskOp::write, 0x00, 63, 1), 0);
}

TEST_F(FaultsTest, InProcessRulesCountLikeParsedOnes) {
    f.add({DiskOp::read, 0x80, 1, std::nullopt, 0x10, true});
    f.add({DiskOp::read, 0x80, 2, std::nullopt, 0x20, false});
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 0, 1), 0x10);
    // The second rule counts the request the first one failed.
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 0, 1), 0x10);
    EXPECT_EQ(f.on_disk_request(DiskOp::read, 0x80, 0, 1), 0x10);
}

TEST_F(FaultsTest, MalformedItemsAreRefusedWholly) {
    const char* bad[] = {
        "read:80:1",        "read:80:0:10",       "read:80:1:0",       "read:180:1:10",
        "read:80:x:10",     "read:80:1@:10",      "read:80:1:10:once", "write:80:1:10:always:x",
        "kill-after-write", "kill-after-write:0", "alloc:1",           "format:80:1:10",
    };
    for (const char* item : bad) {
        std::string value = std::string("alloc;") + item;
        auto error = f.parse(value);
        ASSERT_TRUE(error) << item;
        EXPECT_EQ(error->rfind("KORVELT_FAULTS: '" + std::string(item) + "' ", 0), 0u) << *error;
        EXPECT_FALSE(f.fail_alloc()) << item;
    }
    EXPECT_EQ(*f.parse("read:80:1"), "KORVELT_FAULTS: 'read:80:1' wants KIND:DRIVE:N:STATUS[:always]");
}

}   // namespace
