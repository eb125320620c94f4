// SPDX-License-Identifier: MIT
// Emergency repair: the scan of hard disk 0 for the newest intact record,
// the carry between tracks, bad tracks, the stop key, and the restore. A
// disk whose first sector gives DOS no volume, as a blank one, gets the
// machine's line on it at start, and the scan runs as ever.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string NOTHING_FOUND = "\n\n->  No valid data found to restore!\n";
const std::string DECLINED =
    "\n\nPut master boot record back in place?  y/n > \n\n-> No write!\n"
    "\nPut boot record back in place?  y/n > \n\n-> No write!\n"
    "\n-> No changes on hard disk 0.\n";

// A machine whose one disk is a floppy: hard disk 0 does not answer.
TEST(Rescue, NoHardDiskScansTheFallbackGeometry) {
    TempDir dir;
    write_bytes(dir.file("fd.img"), std::vector<uint8_t>(1474560, 0));
    RunResult r = run_program({"-e"}, {{"KORVELT_FD0", dir.file("fd.img")}});
    EXPECT_EQ(r.out, scan_banner(610, 4, 17) + std::string(610, '.'));
    EXPECT_EQ(r.err, NOTHING_FOUND);
    EXPECT_EQ(r.status, 1);
}

TEST(Rescue, DeletedChecksumFileIsFoundAndRestored) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("mdel");
    TempDir dir;
    SystemDisk d = make_hard_disk(dir.file("hd.img"));
    ASSERT_EQ(run_program({"-i"}, d.env()).status, 0);
    const uint64_t record_at = first_data_sector(d.volume, "KORVELT.DAT");
    std::vector<uint8_t> mbr = read_sector(d.image, 0), boot = read_sector(d.image, 63);
    run_tool_ok({"mdel", "-i", d.volume.mtools_image(), "::/KORVELT.DAT"});
    std::vector<uint8_t> other(512, 0xE9);
    write_sector(d.image, 0, other);
    write_sector(d.image, 63, other);
    std::vector<std::vector<uint8_t>> before = all_sectors(d.image);

    // The record is seen in the cylinder where its first sector lies, or
    // in the next track's when it starts in the last two sectors of one.
    // Of the disk's 20 cylinders the BIOS reports 19, keeping the last back.
    const unsigned heads = 16, sectors = 63, cylinders = 19;
    uint64_t track = record_at / sectors + (record_at % sectors + 3 > sectors ? 1 : 0);
    std::string progress;
    for (unsigned c = 0; c < cylinders; ++c) progress += (c == track / heads ? "*." : ".");

    RunResult no = run_program({"-e"}, d.env(), "nn");
    EXPECT_EQ(no.out, scan_banner(cylinders, heads, sectors) + progress);
    EXPECT_EQ(no.err, no_volume() + DECLINED);
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(all_sectors(d.image), before);

    // Both streams in one pipe: the machine's line on the lost master boot
    // record first, then the banner and every dot before the first
    // question, in the order they were written.
    RunResult both = run_with({"-e"}, d.env(), "nn", RunOptions{"", "", true, ""});
    EXPECT_EQ(both.out, no_volume() + scan_banner(cylinders, heads, sectors) + progress + DECLINED);
    EXPECT_EQ(both.status, 0);

    RunResult yes = run_program({"-e"}, d.env(), "yy");
    EXPECT_EQ(yes.out, scan_banner(cylinders, heads, sectors) + progress);
    EXPECT_EQ(yes.err, no_volume() + SCAN_RESTORED);
    EXPECT_EQ(yes.status, 0);
    std::vector<std::vector<uint8_t>> after = all_sectors(d.image);
    before[0] = mbr;
    before[63] = boot;
    EXPECT_EQ(after, before);
}

// Records written straight onto a small disk of 4 cylinders, 2 heads and
// 17 sectors a track: sector s of track t is logical sector 17 t + s.
constexpr unsigned RAW_CYLINDERS = 4, raw_heads = 2, raw_sectors = 17;

struct RawCase {
    const char* what;
    std::vector<Placed> records;
    std::string progress;   // dots and stars after the banner
    int kept_marker;        // -1: nothing to restore
    uint64_t bad_first = 0, bad_end = 0;
};

TEST(Rescue, NewestIntactRecordOnTheDiskIsKept) {
    const RawCase cases[] = {
        {"newer wins", {{2, 0x30000000, 0x10}, {40, 0x30010000, 0x20}}, "*.*...", 0x20},
        {"older found later stays behind", {{2, 0x30010000, 0x10}, {40, 0x30000000, 0x20}}, "*.*...", 0x10},
        {"equal stamps: the first stays", {{2, 0x30000000, 0x10}, {40, 0x30000000, 0x20}}, "*.*...", 0x10},
        {"bad track over the newer one",
         {{2, 0x30000000, 0x10}, {40, 0x30010000, 0x20}},
         "*....",
         0x10,
         34,
         51},
        {"last sector of a track, into the next cylinder", {{3 * 17 + 16, 0x30000000, 0x30}}, "..*..", 0x30},
        {"second-to-last sector of a track", {{1 * 17 + 15, 0x30000000, 0x30}}, ".*...", 0x30},
        {"other drives and stamp 0",
         {{2, 0x30000000, 0x10, 0x00}, {20, 0x30000000, 0x11, 0x81}, {40, 0, 0x12}},
         ".*...",
         -1},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const uint64_t total = RAW_CYLINDERS * raw_heads * raw_sectors;
        make_blank(dir.file("hd.img"), total * 512);
        for (const Placed& p : c.records) {
            check_record rec = raw_record(p);
            put_sectors(dir.file("hd.img"), p.lba, reinterpret_cast<const uint8_t*>(&rec), 3);
        }
        Env env = {{"KORVELT_HD0", dir.file("hd.img")}, {"KORVELT_HD0_CHS", "4,2,17"}};
        if (c.bad_end) {
            write_bytes(dir.file("hd.map"), to_bytes(bad_sectors_map(c.bad_first, c.bad_end, total)));
            env["KORVELT_HD0_MAP"] = dir.file("hd.map");
        }
        RunResult r = run_program({"-e"}, env, "yy");
        EXPECT_EQ(r.out, scan_banner(RAW_CYLINDERS, raw_heads, raw_sectors) + c.progress);
        if (c.kept_marker < 0) {
            EXPECT_EQ(r.err, no_volume() + NOTHING_FOUND);
            EXPECT_EQ(r.status, 1);
            continue;
        }
        EXPECT_EQ(r.err, no_volume() + SCAN_RESTORED);
        EXPECT_EQ(r.status, 0);
        const check_record kept = raw_record({0, 0, uint8_t(c.kept_marker)});
        EXPECT_EQ(read_sector(dir.file("hd.img"), 0), std::vector<uint8_t>(kept.mbr, kept.mbr + 512));
        // Cylinder 0, head 1, sector 1.
        EXPECT_EQ(read_sector(dir.file("hd.img"), 17), std::vector<uint8_t>(512, uint8_t(c.kept_marker)));
    }
}

// A hole of a sparse image is not read, and reads as the zeros it holds:
// a record whose master boot record is all zeros and lies in a hole is
// found as on the same disk with every sector written.
TEST(Rescue, RecordEndingInAHoleIsFoundAsOnAWrittenDisk) {
    const uint64_t total = RAW_CYLINDERS * raw_heads * raw_sectors;
    // Sectors 38 and 39 end a 4 KiB block; 40 begins one never written.
    check_record rec = raw_record({38, 0x30000000, 0x50});
    memset(rec.mbr, 0, sizeof rec.mbr);
    seal_record(&rec);
    for (bool sparse : {true, false}) {
        SCOPED_TRACE(sparse ? "sparse" : "written");
        TempDir dir;
        const std::string image = dir.file("hd.img");
        if (sparse)
            make_blank(image, total * 512);
        else
            write_bytes(image, std::vector<uint8_t>(total * 512, 0));
        put_sectors(image, 38, reinterpret_cast<const uint8_t*>(&rec), 2);
        RunResult r = run_program({"-e"}, {{"KORVELT_HD0", image}, {"KORVELT_HD0_CHS", "4,2,17"}}, "nn");
        EXPECT_EQ(r.out, scan_banner(RAW_CYLINDERS, raw_heads, raw_sectors) + ".*...");
        EXPECT_EQ(r.err, no_volume() + DECLINED);
        EXPECT_EQ(r.status, 0);
    }
}

// The carry is left as it was over a track that cannot be read: the last
// sector of track 0 and the first two of track 2 are tested as one record.
TEST(Rescue, CarryReachesOverABadTrack) {
    TempDir dir;
    const uint64_t total = RAW_CYLINDERS * raw_heads * raw_sectors;
    make_blank(dir.file("hd.img"), total * 512);
    check_record rec = raw_record({16, 0x30000000, 0x40});
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&rec);
    put_sectors(dir.file("hd.img"), 16, bytes, 1);
    put_sectors(dir.file("hd.img"), 34, bytes + 512, 2);
    write_bytes(dir.file("hd.map"), to_bytes(bad_sectors_map(17, 34, total)));
    Env env = {{"KORVELT_HD0", dir.file("hd.img")},
               {"KORVELT_HD0_CHS", "4,2,17"},
               {"KORVELT_HD0_MAP", dir.file("hd.map")}};
    RunResult r = run_program({"-e"}, env, "nn");
    EXPECT_EQ(r.out, scan_banner(RAW_CYLINDERS, raw_heads, raw_sectors) + ".*...");
    EXPECT_EQ(r.err, no_volume() + DECLINED);
    EXPECT_EQ(r.status, 0);
}

// The largest disk DOS can use, all zeros, so that the scan runs long
// enough for keys typed as the dots show to arrive well before its end.
// The terminal starts with echo on: keys typed during the scan must not show
// among the dots.
TEST(RescueKeys, OtherKeysAreTakenAndEscStopsTheScan) {
    TempDir dir;
    make_blank(dir.file("big.img"), 1024ull * 255 * 63 * 512);
    Env env = {{"KORVELT_HD0", dir.file("big.img")}, {"KORVELT_HD0_CHS", "1024,255,63"}};
    // A key left unread would hide the Esc behind it for the rest of the scan.
    RunResult r =
        run_on_pty({"-e"}, env, {{"scanning:\n.", "a"}, {"..........", "\x1b"}}, std::chrono::seconds(120));
    const std::string head = scan_banner(1024, 255, 63);
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    std::string progress = r.out.substr(head.size());
    EXPECT_EQ(progress, std::string(progress.size(), '.'));
    EXPECT_GE(progress.size(), 11u);
    EXPECT_LT(progress.size(), 1024u);
    EXPECT_EQ(r.err, no_volume() + NOTHING_FOUND);
    EXPECT_EQ(r.status, 1);
}

}   // namespace
