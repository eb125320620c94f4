// SPDX-License-Identifier: MIT
// korvelt-inspect's JSON documents against their description, for every
// subcommand, until every key described has been seen; jq picks the changed
// rows; compare, machine and show-kept on the setups they describe.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/inspect_run.h"
#include "support/json_schema.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using inspect::json::Value;

// A second hard disk of 20 cylinders: one primary and two logical drives,
// none of them formatted.
const std::string EXTENDED_TABLE =
    "start=63, size=2016, type=6\n"
    "start=2079, size=4032, type=5\n"
    "start=2142, size=1953, type=6\n"
    "start=4158, size=1953, type=4\n";

class InspectDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        make_partitioned_disk(dir.file("hd1.img"), 20, 16, 63, EXTENDED_TABLE);
        make_floppy(dir.file("ram.img"), "360");
        env = with(disk.env(), {{"KORVELT_HD1", dir.file("hd1.img")},
                                {"KORVELT_DRIVE_H", host.path()},
                                {"KORVELT_RAMDRIVE_R", dir.file("ram.img")}});
        ASSERT_EQ(run_program({"-i"}, env).status, 0);
        ASSERT_EQ(run_program({"-i", "H:\\COPY.DAT", "C"}, env).status, 0);
        installed = read_bytes(disk.image);
        env["KORVELT_KEEP"] = keep.path();
    }
    void copy_of_mbr_in_sector_7() { write_sector(disk.image, 6, read_sector(disk.image, 0)); }
    // The document of one run, checked against the description.
    Value checked(const std::vector<std::string>& args, const std::string& object, int status) {
        const Inspected i = inspect_json(args, env);
        EXPECT_EQ(i.run.status, status) << i.run.err;
        for (const std::string& problem : schema.check(i.doc, object)) ADD_FAILURE() << problem;
        return i.doc;
    }
    TempDir dir, host, keep;
    SystemDisk disk;
    Env env;
    JsonSchema schema;
    std::vector<uint8_t> installed;
};

TEST_F(InspectDocuments, EveryDocumentMatchesItsDescription) {
    checked({"show"}, "show", 0);
    checked({"show", "--host", host.file("COPY.DAT"), "C", "--hex"}, "show", 0);
    checked({"show", "--live", "--hex"}, "show_live", 0);
    checked({"show", "--live", "H"}, "error", 2);
    checked({"check"}, "check", 0);
    checked({"compare", "C:\\KORVELT.DAT", "--host", host.file("COPY.DAT")}, "compare", 0);
    checked({"scan"}, "scan", 0);
    checked({"machine"}, "machine", 0);
    checked({"check", "C:\\NONE.DAT"}, "error", 2);

    // Changes of every kind the diffs and readings name.
    copy_of_mbr_in_sector_7();
    flip_byte(disk.image, 0, 10);
    flip_byte(disk.image, 63, 0x100);
    mattrib(disk.volume, {"-r"}, "::/MSDOS.SYS");
    checked({"check", "--hex"}, "check", 1);
    checked({"check", "--quick"}, "check", 1);
    Env unkept = env;
    unkept.erase("KORVELT_KEEP");
    ASSERT_EQ(run_program({"-i", "H:\\CHANGED.DAT", "C"}, unkept).status, 0);
    checked({"compare", "C:\\KORVELT.DAT", "H:\\CHANGED.DAT"}, "compare", 1);
    ASSERT_EQ(run_program({"-r"}, env, "yy").status, 0);
    checked({"show-kept", keep.path()}, "show-kept", 0);
    write_bytes(keep.file("stray.bin"), std::vector<uint8_t>(512));
    write_bytes(keep.file("broken.json"), to_bytes("{\"format\": 1"));
    checked({"show-kept", keep.path()}, "show-kept", 1);
    checked({"compare", "C:\\KORVELT.DAT", "H:\\COPY.DAT"}, "compare", 0);
    // A reading for a geometry that changed, the record sum's row firing alone.
    env["KORVELT_HD0_CHS"] = "320,1,63";
    checked({"check"}, "check", 1);
    // A boot record without its BPB: DOS cannot read C:, and the check reads
    // the two sectors through the BIOS, against the copy on a host drive.
    env.erase("KORVELT_HD0_CHS");
    const std::vector<uint8_t> boot = read_sector(disk.image, 63);
    write_sector(disk.image, 63, std::vector<uint8_t>(512, 0xF6));
    checked({"check", "H:\\COPY.DAT", "C"}, "check", 1);
    write_sector(disk.image, 63, boot);

    // A FAT32 volume on DOS 7.10: the sectors of its boot record after sector 0.
    fat32_disk(dir.file("fat32.img"));
    env = {{"KORVELT_HD0", dir.file("fat32.img")}, {"KORVELT_DOS", "7.10"}};
    checked({"machine"}, "machine", 0);
    // A scan that meets a track it cannot read and another drive's record.
    make_blank(dir.file("small.img"), 4 * 2 * 17 * 512);
    check_record floppy = record_of(read_dos_file(disk.volume, "::/KORVELT.DAT"));
    floppy.bios_drive = 0x00;
    seal_record(&floppy);
    const std::vector<uint8_t> bytes = bytes_of(floppy);
    for (size_t i = 0; i < 3; ++i)
        write_sector(
            dir.file("small.img"), 2 + i,
            std::vector<uint8_t>(bytes.begin() + long(512 * i), bytes.begin() + long(512 * (i + 1))));
    write_bytes(dir.file("small.map"),
                to_bytes("# Mapfile\n0x0 +\n0x0 0x4400 +\n0x4400 0x2200 -\n0x6600 0xAA00 +\n"));
    env = {{"KORVELT_HD0", dir.file("small.img")},
           {"KORVELT_HD0_CHS", "4,2,17"},
           {"KORVELT_HD0_MAP", dir.file("small.map")}};
    checked({"scan"}, "scan", 1);

    for (const std::string& key : schema.unseen()) ADD_FAILURE() << "no document held " << key;
}

TEST_F(InspectDocuments, JqPicksTheChangedRows) {
    REQUIRE_TOOLS("jq");
    flip_byte(disk.image, 0, 10);
    const RunResult r = run_inspect({"check", "--json"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(run_tool_ok({"jq", "-r", ".rows[] | select(.verdict == \"changed\") | .field"}, r.out),
              "mbr\n");
    EXPECT_EQ(run_tool_ok({"jq", "-r", ".rows[0].diff[].region"}, r.out), "boot code\n");
}

TEST_F(InspectDocuments, CompareOfAFileWithItselfFindsNothing) {
    const RunResult r = run_inspect({"compare", "C:\\KORVELT.DAT", "C:\\KORVELT.DAT"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("The two records are the same, byte for byte.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    const Inspected j = inspect_json({"compare", "C:\\KORVELT.DAT", "--host", host.file("COPY.DAT")}, env);
    // Two installs differ in their stamps only when a second went by; the
    // record sum always follows.
    for (const std::string& field : fields_where(at(j.doc, "fields"), "changed", Value::of(true)))
        EXPECT_TRUE(field == "stamp" || field == "record_sum") << field;
    EXPECT_EQ(read_bytes(disk.image), installed);
}

TEST_F(InspectDocuments, MachineShowsTheDisksAndDrives) {
    const Value doc = checked({"machine"}, "machine", 0);
    const auto& disks = at(doc, "disks").items;
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(at(disks[0], "image").text, disk.image);
    EXPECT_EQ(at(disks[0], "bytes").integer(), int64_t(read_bytes(disk.image).size()));
    // The second disk's extended partition, as sfdisk lists it.
    const Value& table = at(disks[1], "partition_table");
    const auto& logicals = at(table, "extended").items;
    ASSERT_EQ(logicals.size(), 2u);
    EXPECT_EQ(at(logicals[0], "start").integer(), 2142);
    EXPECT_EQ(at(logicals[0], "sectors").integer(), 1953);
    EXPECT_EQ(at(logicals[1], "start").integer(), 4158);
    EXPECT_EQ(at(logicals[1], "type").integer(), 4);
    const std::string listing = run_tool_ok({"sfdisk", "-d", dir.file("hd1.img")});
    EXPECT_NE(listing.find("start=        2142, size=        1953, type=6"), std::string::npos) << listing;
    EXPECT_NE(listing.find("start=        4158, size=        1953, type=4"), std::string::npos) << listing;

    std::string letters, kinds;
    for (const Value& d : at(doc, "drives").items) {
        letters += at(d, "letter").text;
        kinds += at(d, "kind").text + ",";
    }
    // C: and D: the first primaries, E: and F: the logical drives, then the
    // host, RAM and program drives.
    EXPECT_EQ(letters, "CDEFHRZ");
    EXPECT_EQ(kinds,
              "hard disk volume,hard disk volume,hard disk volume,hard disk volume,host directory,RAM drive,"
              "host directory,");
    const Value& c = at(doc, "drives").items[0];
    EXPECT_EQ(at(at(c, "volume"), "fat_type").text, "FAT16");
    EXPECT_EQ(at(at(c, "bios"), "partition").text, "partition entry 1");
    EXPECT_EQ(at(at(at(doc, "drives").items[2], "bios"), "partition").text,
              "a logical drive of the extended partition");
    EXPECT_EQ(at(at(doc, "dos"), "program").text, "C:\\KORVELT.EXE");
    EXPECT_EQ(at(at(doc, "dos"), "keep").text, keep.path());
}

TEST_F(InspectDocuments, ShowKeptListsTheEvidenceAndTheLineThatUndoesIt) {
    flip_byte(disk.image, 0, 10);
    const std::vector<uint8_t> infected = read_bytes(disk.image);
    ASSERT_EQ(run_program({"-r"}, env, "yn").status, 0);
    Value doc = checked({"show-kept", keep.path()}, "show-kept", 0);
    ASSERT_EQ(at(doc, "kept").items.size(), 1u);
    const Value& pair = at(doc, "kept").items[0];
    EXPECT_EQ(at(pair, "image_now").text, "other bytes");
    EXPECT_EQ(at(at(pair, "kept"), "operation").text, "-r");
    // The undo line, run as it stands, gives the infected image back.
    ASSERT_EQ(run_tool({"sh", "-c", at(pair, "undo").text}).status, 0);
    EXPECT_EQ(read_bytes(disk.image), infected);
    doc = checked({"show-kept", keep.path()}, "show-kept", 0);
    EXPECT_EQ(at(at(doc, "kept").items[0], "image_now").text, "kept bytes");

    std::filesystem::remove(keep.file("hd.img.0.bin"));
    doc = checked({"show-kept", keep.path()}, "show-kept", 1);
    EXPECT_EQ(at(at(doc, "kept").items[0], "problem").text, "its data file hd.img.0.bin is missing");
    const RunResult missing = run_inspect({"show-kept", dir.file("none")}, env);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("korvelt-inspect: cannot read " + dir.file("none") + ": ", 0), 0u)
        << missing.err;
}

}   // namespace

namespace {

// The manual pages render without a warning, and each subcommand of the
// usage text stands in korvelt-inspect(1)'s synopsis.
TEST(InspectManual, PagesRenderAndNameEverySubcommand) {
    REQUIRE_TOOLS("groff");
    for (const char* page : {"korvelt.1", "korvelt-inspect.1"}) {
        const test::ToolResult r =
            test::run_tool({"groff", "-man", "-ww", "-z", std::string(KORVELT_SOURCE_DIR) + "/docs/" + page});
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.err, "") << page;
    }
    const std::vector<uint8_t> bytes =
        test::read_bytes(std::string(KORVELT_SOURCE_DIR) + "/docs/korvelt-inspect.1");
    const std::string manual(bytes.begin(), bytes.end());
    const test::RunResult help = test::run_inspect({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"show", "check", "compare", "scan", "machine", "show-kept"}) {
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
        EXPECT_NE(manual.find(std::string(".B korvelt-inspect ") + command + "\n"), std::string::npos)
            << command;
    }
}

}   // namespace
