// SPDX-License-Identifier: MIT
// korvelt-inspect check: after each change korvelt's test can report, the
// rows that changed are those korvelt reports, with the same messages, the
// diff names the regions that changed, a known pattern is read in plain
// words; nothing changed is exit status 0; and every check that cannot be
// made is exit status 2 with one line.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/common/sha256.h"
#include "support/inspect_run.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using inspect::json::Value;

// The names of the regions every changed row's diff names, in row order.
std::vector<std::string> diff_regions(const Value& doc) {
    std::vector<std::string> out;
    // Appends regions in row order and keeps repeats, so a test's expected list must match in
    // order and in number; a row whose diff has no items adds nothing.
    for (const Value& row : at(doc, "rows").items)
        for (const Value& region : at(row, "diff").items) out.push_back(at(region, "region").text);
    return out;
}

// The pattern names from the document's reading, in its order; an empty result means the changes
// matched no known pattern.
std::vector<std::string> patterns(const Value& doc) {
    std::vector<std::string> out;
    for (const Value& r : at(doc, "reading").items) out.push_back(at(r, "pattern").text);
    return out;
}

// A hard disk image with korvelt already installed, so the checksum file describes the disk before
// a test touches it. Tests change the image or the environment and then compare the two programs'
// reports.
class InspectCheck : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        // The install must succeed first: without a checksum file there is nothing for check to
        // compare the disk with.
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        // Taken after the install, so it holds the checksum file too. It serves as the state to
        // restore between changes and as proof that a run wrote nothing.
        installed = read_bytes(disk.image);
    }
    TempDir dir;
    SystemDisk disk;
    std::vector<uint8_t> installed;
};

// One row of the table: a change to the installed disk or its environment, and what check must
// then report. The lists are compared whole, so an extra row, region or pattern fails as a missing
// one does.
struct Change {
    const char* what;
    // Gets the environment by reference because some changes, such as another COMSPEC or DOS
    // version, are made there and leave the image alone.
    std::function<void(const SystemDisk&, Env&)> make;
    // The two lists differ where a change shows in a file's sum: the quick test leaves the sums of
    // files unchecked, so quick_rows lacks rows such as bio_sum and shell_sum.
    std::vector<std::string> rows, quick_rows;   // changed, in the test and the quick test
    std::vector<std::string> regions;            // named by the diffs of the test
    std::vector<std::string> reading;            // patterns read in the test
};

// The source comes first here, while write_sector takes its target before the data.
void copy_sector(const std::string& image, uint64_t from, uint64_t to) {
    write_sector(image, to, read_sector(image, from));
}

// Uppercase, two digits a byte and no separators, since the result is compared exactly with the
// hex text in the JSON: 0x5A gives 5 from the high half and A from the low, so "5A".
std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// Rewrites the whole sector with one byte set to a given value, for changes where the value itself
// matters, such as a boot flag cleared to 0x00.
void set_byte(const std::string& image, uint64_t lba, size_t at, uint8_t value) {
    std::vector<uint8_t> s = read_sector(image, lba);
    s[at] = value;
    write_sector(image, lba, s);
}

TEST_F(InspectCheck, EachChangeIsNamedByItsRowAndRegion) {
    const Change changes[] = {
        {"master boot record code replaced",
         [](const SystemDisk& d, Env&) { flip_byte(d.image, 0, 10); },
         {"mbr"},
         {"mbr"},
         {"boot code"},
         {"mbr_code_replaced"}},
        {"master boot record code replaced, the original kept in sector 7",
         [](const SystemDisk& d, Env&) {
             // The copy must come before the change, or the kept sector would hold the altered
             // code. Sectors count from 0 here and from 1 on a track, so number 6 is sector 7 of
             // the first track.
             copy_sector(d.image, 0, 6);
             flip_byte(d.image, 0, 10);
         },
         {"mbr"},
         {"mbr"},
         {"boot code"},
         {"mbr_code_kept_elsewhere"}},
        {"partition entry changed",
         [](const SystemDisk& d, Env&) { set_byte(d.image, 0, 0x1BE, 0x00); },
         {"mbr"},
         {"mbr"},
         {"partition entry 1 boot flag"},
         {}},
        {"boot record BPB field changed",
         [](const SystemDisk& d, Env&) { flip_byte(d.image, 63, 24); },
         {"boot_sector"},
         {"boot_sector"},
         {"BPB_SecPerTrk"},
         {}},
        {"boot record code replaced",
         [](const SystemDisk& d, Env&) { flip_byte(d.image, 63, 0x100); },
         {"boot_sector"},
         {"boot_sector"},
         {"boot code"},
         {"boot_sector_code_replaced"}},
        {"volume label",
         [](const SystemDisk& d, Env&) { mlabel(d.volume, "NEWLABEL"); },
         {"boot_sector", "volume_label"},
         {"boot_sector", "volume_label"},
         {"BS_VolLab"},
         {"relabel"}},
        {"system file rewritten in place",
         [](const SystemDisk& d, Env&) { flip_byte(d.image, first_data_sector(d.volume, "IO.SYS"), 3); },
         {"bio_sum"},
         {},
         {},
         {}},
        {"system file's directory entry",
         [](const SystemDisk& d, Env&) { mattrib(d.volume, {"-r"}, "::/MSDOS.SYS"); },
         {"dos_entry"},
         {"dos_entry"},
         {"attrib"},
         {}},
        {"COMSPEC names another shell",
         [](const SystemDisk& d, Env& env) {
             // The new shell is longer than the first, so its entry differs in size as well as in
             // name, and the expected regions include both.
             put_file(d.volume, "::/SHELL2.COM",
                      "another shell, longer than the first" + std::string(1500, 'x'));
             env["COMSPEC"] = "C:\\SHELL2.COM";
         },
         {"comspec", "shell_entry", "shell_sum"},
         {"comspec", "shell_entry"},
         {"time", "date", "size", "name"},
         {"comspec_changed"}},
        {"DOS version",
         [](const SystemDisk&, Env& env) { env["KORVELT_DOS"] = "5.00"; },
         {"dos_version"},
         {"dos_version"},
         {},
         {}},
        {"DOS upgrade",
         [](const SystemDisk& d, Env& env) {
             // The version alone, in the case before, is read as no pattern; together with a
             // changed MSDOS.SYS it is read as an upgrade.
             env["KORVELT_DOS"] = "5.00";
             flip_byte(d.image, first_data_sector(d.volume, "MSDOS.SYS"), 0);
         },
         {"dos_sum", "dos_version"},
         {"dos_version"},
         {},
         {"dos_upgrade"}},
        {"program file",
         [](const SystemDisk& d, Env&) { put_file(d.volume, "::/KORVELT.EXE", "a new version"); },
         {"self_entry", "self_sum"},
         {"self_entry"},
         {"time", "date", "size"},
         {"program_file_changed"}},
        {"captured location",
         [](const SystemDisk&, Env& env) { env["KORVELT_HD0_CHS"] = "320,1,63"; },
         {"record_sum"},
         {"record_sum"},
         {},
         {"location_changed"}},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // Each case starts from the freshly installed disk, so changes do not add up from one case
        // to the next.
        write_bytes(disk.image, installed);
        Env env = disk.env();
        c.make(disk, env);
        // Taken after the change and before the runs, so the comparison at the end of the loop
        // shows whether check, its quick form or korvelt -t wrote to the image.
        const std::vector<uint8_t> before = read_bytes(disk.image);

        const Inspected test = inspect_json({"check"}, env);
        EXPECT_EQ(test.run.status, 1) << test.run.err;
        EXPECT_EQ(fields_where(at(test.doc, "rows"), "verdict", Value::of("changed")), c.rows);
        EXPECT_EQ(diff_regions(test.doc), c.regions);
        EXPECT_EQ(patterns(test.doc), c.reading);
        EXPECT_EQ(at(test.doc, "changes").integer(), int64_t(c.rows.size()));
        const Inspected quick = inspect_json({"check", "--quick"}, env);
        // A change that shows in no quick row gives status 0: IO.SYS rewritten in place alters
        // only bio_sum, which the quick test skips.
        EXPECT_EQ(quick.run.status, c.quick_rows.empty() ? 0 : 1);
        EXPECT_EQ(fields_where(at(quick.doc, "rows"), "verdict", Value::of("changed")), c.quick_rows);

        // The messages are korvelt's own, in its order.
        const RunResult korvelt = run_program({"-t"}, env);
        // Rebuilds korvelt's error stream from the JSON rows: each message becomes "!! ", its
        // text, a newline and a bell. Rows whose message is not a string add nothing.
        std::string alerts;
        for (const Value& row : at(test.doc, "rows").items)
            if (at(row, "message").is(Value::Kind::string))
                alerts += "!! " + at(row, "message").text + "\n\a";
        // The 2 is the length of the leading newline and bell. Only the start of the stream is
        // compared, so whatever korvelt prints after the alerts is left open.
        EXPECT_EQ(korvelt.err.substr(0, alerts.size() + 2), "\n\a" + alerts);

        // The text names the rows and regions too.
        const RunResult text = run_inspect({"check"}, env);
        EXPECT_EQ(text.status, 1);
        // Anchored to a whole row, its number, the field and the verdict, so a field's name
        // elsewhere in the text does not count as the row.
        for (const std::string& field : c.rows)
            EXPECT_TRUE(std::regex_search(text.out, std::regex("\\n *[0-9]+  " + field + " +changed")))
                << field;
        for (const std::string& region : c.regions)
            EXPECT_NE(text.out.find(region), std::string::npos) << region;
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(read_bytes(disk.image), before);
    }
}

TEST_F(InspectCheck, NothingChangedIsStatus0) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check"}, {"check", "--quick"}}) {
        const Inspected i = inspect_json(args, disk.env());
        EXPECT_EQ(i.run.status, 0) << i.run.err;
        EXPECT_EQ(fields_where(at(i.doc, "rows"), "verdict", Value::of("changed")),
                  std::vector<std::string>{});
        EXPECT_EQ(at(i.doc, "reading").items.size(), 0u);
        // Both forms list the same number of rows: the quick check marks the ones it skips instead
        // of dropping them.
        EXPECT_EQ(at(i.doc, "rows").items.size(), 14u);
    }
    const Inspected quick = inspect_json({"check", "--quick"}, disk.env());
    // These four are the sums of files; the remaining rows are compared in the quick check too.
    EXPECT_EQ(fields_where(at(quick.doc, "rows"), "verdict", Value::of("not checked")),
              (std::vector<std::string>{"bio_sum", "dos_sum", "shell_sum", "self_sum"}));
    EXPECT_EQ(read_bytes(disk.image), installed);
}

// Only the record sum's row stays unchecked once another row changed, as in korvelt.
TEST_F(InspectCheck, RecordSumIsComparedOnlyAlone) {
    // The changed geometry alone would make record_sum the changed row, as the captured location
    // case shows. Here it is joined by a boot record change, which leaves that row unchecked.
    Env env = with(disk.env(), {{"KORVELT_HD0_CHS", "320,1,63"}});
    flip_byte(disk.image, 63, 0x100);
    const Inspected i = inspect_json({"check"}, env);
    EXPECT_EQ(fields_where(at(i.doc, "rows"), "verdict", Value::of("changed")),
              std::vector<std::string>{"boot_sector"});
    EXPECT_EQ(fields_where(at(i.doc, "rows"), "verdict", Value::of("not checked")),
              std::vector<std::string>{"record_sum"});
    // The moved location is still reported, among the uncovered items, though no row compares it.
    EXPECT_EQ(fields_where(at(i.doc, "uncovered"), "changed", Value::of(true)),
              std::vector<std::string>{"location"});
}

TEST_F(InspectCheck, ACheckThatCannotBeMadeIsStatus2WithOneLine) {
    TempDir host;
    // A host directory stands as drive H, so the altered checksum files can be named without
    // putting them on the disk image.
    Env env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
    std::vector<uint8_t> record = read_dos_file(disk.volume, "::/KORVELT.DAT");
    std::vector<uint8_t> broken = record;
    // One bit changed and the record not sealed again, so its own checksum no longer matches and
    // it is refused as corrupted.
    broken[700] ^= 1;
    write_bytes(host.file("BROKEN.DAT"), broken);
    check_record other = record_of(record);
    put16(other.drive, 0);
    // Sealed again after the edit: otherwise the file would be refused as corrupted before its
    // drive was looked at. Drive number 0 is A, while the command asks for C.
    seal_record(&other);
    write_bytes(host.file("OTHER.DAT"), bytes_of(other));
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string line;   // after "korvelt-inspect: "
    } cases[] = {
        {{"check", "C:\\NONE.DAT"}, env, "cannot read C:\\NONE.DAT: no such file"},
        {{"check", "C:\\NODIR\\X.DAT"}, env, "cannot read C:\\NODIR\\X.DAT: no such directory or drive"},
        {{"check", "H:\\BROKEN.DAT", "C"},
         env,
         "Wrong version or corrupted checksum file H:\\BROKEN.DAT! (korvelt -t stops there; korvelt-inspect "
         "show "
         "tells what the file holds)"},
        {{"check", "H:\\OTHER.DAT", "C"},
         env,
         "File H:\\OTHER.DAT contains a record of drive A! (korvelt -t stops there; korvelt-inspect show "
         "tells "
         "what the file holds)"},
        {{"check"},
         with(env, {{"COMSPEC", "C:\\NONE.COM"}}),
         "cannot check drive C: can't find C:\\NONE.COM"},
        {{"check"},
         with(env, {{"KORVELT_HD0", dir.file("none.img")}}),
         "KORVELT_HD0: cannot open '" + dir.file("none.img") + "': No such file or directory"},
        {{"check"}, with(env, {{"KORVELT_DOS", "2.11"}}), "DOS 2.11: korvelt needs DOS 3.0 or later"},
        {{"check", "C:\\KORVELT.DAT", "1"}, env, "'1' is not a drive letter"},
        {{"check", "a", "b", "c"}, env, "check takes [file] [drive], or --host PATH [drive]"},
        {{"check", "--host", dir.file("none.dat")},
         env,
         "cannot read " + dir.file("none.dat") + ": No such file or directory"},
        {{"frobnicate"}, env, "unknown command 'frobnicate' (korvelt-inspect --help tells more)"},
        {{"check", "--fast"}, env, "unknown option --fast (korvelt-inspect --help tells more)"},
        {{"show", "--quick"}, env, "--quick belongs to check"},
        {{"check", "--live"}, env, "--live belongs to show"},
        {{"scan", "--hex"}, env, "--hex belongs to show and check"},
        {{"show", "--full"}, env, "--full belongs to check and compare"},
        {{"show", "--live", "--host", dir.file("none.dat")},
         env,
         "show --live reads no checksum file: it takes [drive] alone"},
        {{}, env, "no command given (korvelt-inspect --help tells more)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        // Each case runs as text and as JSON. The text form leaves standard output empty and puts
        // the prefixed line on the error stream; the JSON document carries the same line without
        // the prefix, and the status.
        const RunResult r = run_inspect(c.args, c.env);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvelt-inspect: " + c.line + "\n");
        EXPECT_EQ(r.status, 2);
        const Inspected j = inspect_json(c.args, c.env);
        EXPECT_EQ(j.run.status, 2);
        EXPECT_EQ(at(j.doc, "error").text, c.line);
        EXPECT_EQ(at(j.doc, "status").integer(), 2);
    }
    // No case may touch the image, whether it fails on its arguments or only after reading the
    // disk.
    EXPECT_EQ(read_bytes(disk.image), installed);
}

// A virus that replaces the master boot record's code, keeps the partition
// table, and keeps the original in the disk's last sector, where a search of
// the first cylinder would not find it; the same on a floppy's boot record.
TEST_F(InspectCheck, AVirusThatKeepsTheOriginalAtTheDisksEndIsFoundThere) {
    // The test disk has 20 cylinders of 16 heads and 63 sectors, 20160 in all, so its last sector
    // is number 20159.
    const uint32_t last = 20 * 16 * 63 - 1;
    const std::vector<uint8_t> original = read_sector(disk.image, 0);
    write_sector(disk.image, last, original);
    std::vector<uint8_t> virus = original;
    const std::string text = "VIRUS: your PC is now stoned! Legalise it!";
    // Stops at byte 440, so the rest of the sector, with the partition table at 446, stays as it
    // was. After the 42 characters of text comes a filler that varies with its position: byte 42
    // is 0x90 ^ 0x2A, or 0xBA.
    for (size_t i = 0; i < 440; ++i) virus[i] = i < text.size() ? uint8_t(text[i]) : uint8_t(0x90 ^ i);
    write_sector(disk.image, 0, virus);
    const std::vector<uint8_t> infected = read_bytes(disk.image);

    const Inspected check = inspect_json({"check"}, disk.env());
    EXPECT_EQ(check.run.status, 1);
    // An assertion that ends the test, because the next line takes the first item and an empty
    // list has none.
    ASSERT_EQ(at(check.doc, "reading").items.size(), 1u);
    const Value& reading = at(check.doc, "reading").items[0];
    EXPECT_EQ(at(reading, "pattern").text, "mbr_code_kept_elsewhere");
    const Value& place = at(reading, "place");
    // Sector 20159 is 19 cylinders of 1008 sectors, then 15 heads of 63, then 62 more; sectors on
    // a track count from 1, so that is sector 63.
    EXPECT_EQ(at(place, "cylinder").integer(), 19);
    EXPECT_EQ(at(place, "head").integer(), 15);
    EXPECT_EQ(at(place, "sector").integer(), 63);
    EXPECT_EQ(at(place, "sector_number").integer(), int64_t(last));
    // Both sides of the changed region by their digests.
    const Value& region = at(at(check.doc, "rows").items[0], "diff").items[0];
    EXPECT_EQ(at(region, "region").text, "boot code");
    EXPECT_EQ(at(region, "recorded_sha256").text, pc::sha256_hex(original.data(), 440));
    EXPECT_EQ(at(region, "now_sha256").text, pc::sha256_hex(virus.data(), 440));

    // The text cuts the diff of 55 changed lines after 16; --full shows each.
    const RunResult cut = run_inspect({"check"}, disk.env());
    const RunResult full = run_inspect({"check", "--full"}, disk.env());
    // The diff shows 8 bytes a side on a line: 440 bytes make 55 lines, and 55 less the 16 shown
    // leaves 39.
    EXPECT_NE(cut.out.find("... and 39 more lines\n"), std::string::npos) << cut.out;
    EXPECT_EQ(full.out.find("more lines"), std::string::npos) << full.out;
    // 01B0h is 432, the start of the last 8 of the 440 bytes, so finding it shows the full diff
    // runs to its end.
    EXPECT_NE(full.out.find("  01B0h   "), std::string::npos) << full.out;
    EXPECT_NE(cut.out.find("is now at cylinder 19, head 15, sector 63 (sector 20159) of the same disk"),
              std::string::npos)
        << cut.out;
    EXPECT_NE(cut.out.find("SHA-256 recorded  " + pc::sha256_hex(original.data(), 440) + "\n"),
              std::string::npos)
        << cut.out;
    // --hex: both whole sectors side by side, the lines that differ marked.
    const RunResult hex = run_inspect({"check", "--hex"}, disk.env());
    // The recorded bytes stand on the left and the present ones on the right.
    EXPECT_NE(
        hex.out.find("* 0000h   00 00 00 00 00 00 00 00  ........   56 49 52 55 53 3A 20 79  VIRUS: y\n"),
        std::string::npos)
        << hex.out;
    // 01F8h is 504, the last 8 bytes of the sector. They did not change, so the line has no star,
    // yet --hex still prints it.
    EXPECT_NE(hex.out.find("  01F8h   "), std::string::npos) << hex.out;
    const Inspected hex_doc = inspect_json({"check", "--hex"}, disk.env());
    EXPECT_EQ(at(at(at(hex_doc.doc, "hex"), "now"), "mbr").text, hex_of(virus));
    EXPECT_EQ(at(at(at(hex_doc.doc, "hex"), "recorded"), "mbr").text, hex_of(original));

    // The live sectors decoded without a checksum file.
    const Inspected live = inspect_json({"show", "--live", "--hex"}, disk.env());
    EXPECT_EQ(live.run.status, 0) << live.run.err;
    EXPECT_EQ(at(live.doc, "drive").text, "C");
    // The partition begins at sector 63, right after the first track, and its boot record is
    // there.
    EXPECT_EQ(at(at(live.doc, "location"), "sector_number").integer(), 63);
    EXPECT_EQ(at(at(at(live.doc, "mbr"), "boot_code"), "texts").items[0].text, text);
    EXPECT_EQ(at(at(live.doc, "hex"), "mbr").text, hex_of(virus));
    EXPECT_EQ(at(at(live.doc, "hex"), "boot_sector").text, hex_of(read_sector(disk.image, 63)));
    const RunResult live_text = run_inspect({"show", "--live", "--hex"}, disk.env());
    EXPECT_NE(live_text.out.find("texts \"" + text + "\""), std::string::npos) << live_text.out;
    // With one sector to show instead of two side by side, a line holds 16 bytes.
    EXPECT_NE(
        live_text.out.find("\n  0000h  56 49 52 55 53 3A 20 79  6F 75 72 20 50 43 20 69  VIRUS: your PC i\n"),
        std::string::npos)
        << live_text.out;
    EXPECT_EQ(read_bytes(disk.image), infected);

    // A floppy's boot record kept in its last sector: read a sector at a time.
    TempDir floppy_dir;
    SystemDisk floppy = make_floppy_disk(floppy_dir.file("fd.img"));
    ASSERT_EQ(run_program({"-i"}, floppy.env()).status, 0);
    const std::vector<uint8_t> boot = read_sector(floppy.image, 0);
    // A 1.44 MB floppy has 2880 sectors, so 2879 is the last. The boot record is stored there
    // before the byte in sector 0 is changed, or the copy would not be the original.
    write_sector(floppy.image, 2879, boot);
    flip_byte(floppy.image, 0, 0x100);
    const Inspected on_floppy = inspect_json({"check"}, floppy.env());
    ASSERT_EQ(at(on_floppy.doc, "reading").items.size(), 1u) << on_floppy.run.out;
    EXPECT_EQ(at(at(on_floppy.doc, "reading").items[0], "pattern").text, "boot_sector_code_kept_elsewhere");
    EXPECT_EQ(at(at(at(on_floppy.doc, "reading").items[0], "place"), "sector_number").integer(), 2879);
}

}   // namespace
