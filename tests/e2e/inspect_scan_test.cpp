// SPDX-License-Identifier: MIT
// korvelt-inspect scan finds what korvelt -e finds on the same disk: the
// same valid records (one '*' of -e each) and the same record taken, over a
// table of disks; it reads across a track's end as -e does, reports the
// tracks it cannot read, and writes nothing.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/inspect_run.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using inspect::json::Value;

// A disk of 4 cylinders, 2 heads and 17 sectors a track: sector s of track t is sector 17 t + s.
constexpr unsigned CYLINDERS = 4, HEADS = 2, SECTORS = 17;

// A record of the table: where it lies and, beyond a raw record, a wrong record sum.
struct OnDisk : test::Placed {
    bool broken = false;
};

void place(const std::string& image, const OnDisk& p) {
    check_record rec = raw_record(p);
    if (p.broken) rec.reserved[0] ^= 1;
    put_sectors(image, p.lba, reinterpret_cast<const uint8_t*>(&rec), RECORD_SECTORS);
}

struct ScanCase {
    const char* what;
    std::vector<OnDisk> records;
    int taken_lba;   // -1: none taken
    size_t valid;    // records -e counts with a '*'
    uint64_t bad_first = 0, bad_end = 0;
    size_t near_misses = 0, other_drives = 0;
};

TEST(InspectScan, FindsWhatKorveltEmergencyRepairFinds) {
    const ScanCase cases[] = {
        {"the newest of several",
         {{2, 0x30000000, 0x10}, {40, 0x30010000, 0x20}, {60, 0x30000001, 0x30}},
         40,
         3},
        {"equal stamps: the first stays", {{2, 0x30000000, 0x10}, {40, 0x30000000, 0x20}}, 2, 2},
        {"an unreadable track over the newer one",
         {{2, 0x30000000, 0x10}, {40, 0x30010000, 0x20}},
         2,
         1,
         34,
         51},
        {"the last sector of a track, read with the next", {{16, 0x30000000, 0x30}}, 16, 1},
        {"the second-to-last sector, into the next cylinder", {{3 * 17 + 15, 0x30000000, 0x30}}, 66, 1},
        {"none", {}, -1, 0},
        {"a near miss and another drive's record",
         {{2, 0x30000000, 0x10, 0x80, true}, {20, 0x30000000, 0x11, 0x00}},
         -1,
         0,
         0,
         0,
         1,
         1},
        {"a valid record stamped 0", {{2, 0, 0x10}}, -1, 1},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir.file("hd.img");
        make_blank(image, uint64_t(CYLINDERS) * HEADS * SECTORS * 512);
        for (const OnDisk& p : c.records) place(image, p);
        Env env = {{"KORVELT_HD0", image}, {"KORVELT_HD0_CHS", "4,2,17"}};
        if (c.bad_end) {
            write_bytes(dir.file("hd.map"),
                        to_bytes(bad_sectors_map(c.bad_first, c.bad_end, CYLINDERS * HEADS * SECTORS)));
            env["KORVELT_HD0_MAP"] = dir.file("hd.map");
        }
        const std::vector<uint8_t> before = read_bytes(image);

        const Inspected scan = inspect_json({"scan"}, env);
        EXPECT_EQ(scan.run.status, c.taken_lba < 0 ? 1 : 0) << scan.run.err;
        EXPECT_EQ(scan.run.err, "");   // no progress bar but on a terminal
        EXPECT_EQ(read_bytes(image), before);
        EXPECT_EQ(at(scan.doc, "records").items.size(), c.valid);
        EXPECT_EQ(at(scan.doc, "near_misses").items.size(), c.near_misses);
        EXPECT_EQ(at(scan.doc, "other_drives").items.size(), c.other_drives);
        EXPECT_EQ(at(scan.doc, "unreadable").items.size(), c.bad_end ? 1u : 0u);
        const Value& taken = at(scan.doc, "taken");
        EXPECT_EQ(c.taken_lba < 0 ? -1 : at(taken, "sector_number").integer().value_or(-2), c.taken_lba);
        if (c.taken_lba >= 0) {
            const int64_t lba = c.taken_lba;
            EXPECT_EQ(at(taken, "cylinder").integer(), lba / (HEADS * SECTORS));
            EXPECT_EQ(at(taken, "head").integer(), lba / SECTORS % HEADS);
            EXPECT_EQ(at(taken, "sector").integer(), lba % SECTORS + 1);
        }

        // korvelt -e on the same disk: a '*' for each valid record, and the
        // one taken written back: its master boot record, and its boot record
        // where that record's partition starts (cylinder 0, head 1, sector 1).
        const RunResult e = run_program({"-e"}, env, "yy");
        const std::string progress = e.out.substr(e.out.find("stop scanning:\n"));
        EXPECT_EQ(size_t(std::count(progress.begin(), progress.end(), '*')), c.valid) << e.out;
        if (c.taken_lba < 0) {
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.err, test::no_volume() + "\n\n->  No valid data found to restore!\n");
            continue;
        }
        EXPECT_EQ(e.status, 0) << e.err;
        const auto taken_record = std::find_if(c.records.begin(), c.records.end(), [&](const OnDisk& p) {
            return p.lba == uint64_t(c.taken_lba);
        });
        ASSERT_NE(taken_record, c.records.end());
        const check_record rec = raw_record(*taken_record);
        EXPECT_EQ(read_sector(image, 0), std::vector<uint8_t>(rec.mbr, rec.mbr + 512));
        EXPECT_EQ(read_sector(image, SECTORS), std::vector<uint8_t>(rec.boot_sector, rec.boot_sector + 512));
    }
}

TEST(InspectScan, NoHardDiskIsACheckThatCannotBeMade) {
    const RunResult r = run_inspect({"scan"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "korvelt-inspect: there is no hard disk 0 to scan (KORVELT_HD0 is not set)\n");
}

}   // namespace
