// SPDX-License-Identifier: MIT
// korvelt-inspect show on images that DOS tools made, decoded as those tools
// describe the same image: sfdisk -d (the partition table), minfo (the
// BPB), fsck.fat -v (the FAT type and clusters), mdir and mattrib (the
// directory entries and the label); the boot loaders of install-mbr and
// SYSLINUX recognised by their code. Disk text is made safe on a terminal.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/inspect_run.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using inspect::json::Value;

// The SYSLINUX case runs only where this file is readable; the test copies its first 440 bytes
// over the start of the image.
const std::string SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin";

// One partition line of an sfdisk dump. Start and size count sectors, as the image's own partition
// table does, so they compare directly with the decoded entry.
struct SfdiskEntry {
    uint64_t start = 0, size = 0;
    unsigned type = 0;
    bool bootable = false;
};

// "disk.img1 : start=          63, size=       80577, type=6, bootable"
std::vector<SfdiskEntry> sfdisk_entries(const std::string& image) {
    std::vector<SfdiskEntry> out;
    std::stringstream lines(run_tool_ok({"sfdisk", "-d", image}));
    // The type is hexadecimal without a prefix, hence base 16 below. The last group is optional,
    // and whether it matched is the bootable flag. Lines that do not fit, such as the dump's
    // header, are passed over, so the size of the result is the number of partitions listed.
    const std::regex entry(" : start= *([0-9]+), size= *([0-9]+), type=([0-9a-f]+)(, bootable)?");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, entry))
            out.push_back({std::stoull(m[1]), std::stoull(m[2]), unsigned(std::stoul(m[3], nullptr, 16)),
                           m[4].matched});
    return out;
}

// minfo's "name: value" and "name=value" lines.
std::map<std::string, std::string> minfo_fields(const Volume& v) {
    std::map<std::string, std::string> out;
    std::stringstream lines(minfo(v));
    for (std::string line; std::getline(lines, line);) {
        // The banner is kept whole from its eighth character on, before the general split, so a
        // colon or equals sign within the OEM name cannot cut it.
        if (line.rfind("banner:", 0) == 0) {
            out["banner"] = line.substr(7);
            continue;
        }
        // Whichever separator comes first ends the name, so a value may contain the other one.
        // "sector size: 512 bytes" gives the name "sector size" and the value "512 bytes", whose
        // unit number() later ignores. A line with neither separator is dropped, and a repeated
        // name keeps its last value.
        size_t colon = line.find(": "), equals = line.find('=');
        if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
            out[line.substr(0, colon)] = line.substr(colon + 2);
        else if (equals != std::string::npos)
            out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return out;
}

// fsck.fat -v of the volume, copied out when it does not start the image.
std::string fsck_verbose(const Volume& v, const TempDir& dir) {
    // The volume's offset counts sectors of 512 bytes: a volume at sector 63 is copied from byte
    // 32256 to the end of the image. The option -n keeps fsck.fat from changing even this copy.
    const std::vector<uint8_t> all = read_bytes(v.image);
    write_bytes(dir.file("volume"), std::vector<uint8_t>(all.begin() + long(v.offset * 512), all.end()));
    return run_tool_ok({"fsck.fat", "-n", "-v", dir.file("volume")});
}

// Base 0 takes both decimal and 0x notation, so "0xf8" is 248, and reading stops at the first
// character that is no digit. Text that does not begin with a number throws and fails the test.
int64_t number(const std::string& text) { return std::stoll(text, nullptr, 0); }

// Takes off one pair of quotes and keeps the spaces inside them. The length check stops a lone
// quote from counting as both the opening and the closing one.
std::string unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// Holds the decoded boot record against minfo's reading of the same volume. It serves both the
// hard disk and the floppy test, so no expected number is written here.
void expect_bpb_as_minfo_says(const Value& boot, const Volume& v) {
    auto info = minfo_fields(v);
    // A value that is not an integer becomes -1, so it cannot pass for the 0 that stands in for a
    // line minfo left out.
    const auto field = [&](const char* k) { return at(boot, k).integer().value_or(-1); };
    // minfo leaves out a sector count of 0.
    const auto tool = [&](const char* k) { return info.count(k) ? number(info.at(k)) : 0; };
    EXPECT_EQ(field("BPB_BytsPerSec"), tool("sector size"));
    EXPECT_EQ(field("BPB_SecPerClus"), tool("cluster size"));
    EXPECT_EQ(field("BPB_RsvdSecCnt"), tool("reserved (boot) sectors"));
    EXPECT_EQ(field("BPB_NumFATs"), tool("fats"));
    EXPECT_EQ(field("BPB_RootEntCnt"), tool("max available root directory slots"));
    EXPECT_EQ(field("BPB_TotSec16"), tool("small size"));
    EXPECT_EQ(field("BPB_Media"), tool("media descriptor byte"));
    EXPECT_EQ(field("BPB_FATSz16"), tool("sectors per fat"));
    EXPECT_EQ(field("BPB_SecPerTrk"), tool("sectors per track"));
    EXPECT_EQ(field("BPB_NumHeads"), tool("heads"));
    EXPECT_EQ(field("BPB_HiddSec"), tool("hidden sectors"));
    EXPECT_EQ(field("BPB_TotSec32"), tool("big size"));
    EXPECT_EQ(field("BS_DrvNum"), tool("physical drive id"));
    EXPECT_EQ(field("BS_BootSig"), tool("dos4"));
    // The serial number is split after four characters, "1A2B3C4D" becoming "1A2B-3C4D". A missing
    // or shorter one makes substr(4) throw instead of comparing equal by chance.
    std::string serial = info["serial number"];
    EXPECT_EQ(at(boot, "BS_VolID").text, serial.substr(0, 4) + "-" + serial.substr(4));
    EXPECT_EQ(at(boot, "BS_VolLab").text, unquote(info["disk label"]));
    EXPECT_EQ(at(boot, "BS_FilSysType").text, unquote(info["disk type"]));
    EXPECT_EQ(at(boot, "BS_OEMName").text, unquote(info["banner"]));
}

// The cluster count and FAT type are derived from the BPB, not stored as numbers in it, so
// fsck.fat serves as the second opinion. A failed ASSERT leaves only this helper; the calling test
// goes on with its next check.
void expect_fat_as_fsck_says(const Value& boot, const Volume& v) {
    TempDir dir;
    // The report needs a name of its own: the match results point into this string and are read
    // after the search.
    const std::string report = fsck_verbose(v, dir);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("([0-9]+) data clusters"))) << report;
    EXPECT_EQ(at(boot, "clusters").integer(), number(m[1]));
    // "16 bit entries" in the report becomes "FAT16", the form the document uses.
    ASSERT_TRUE(std::regex_search(report, m, std::regex("([0-9]+) bit entries"))) << report;
    EXPECT_EQ(at(boot, "fat_type").text, "FAT" + std::string(m[1]));
}

// The four files and the label as mdir and mattrib list them.
void expect_entries_as_mdir_says(const Value& record, const Volume& v) {
    const std::string listing = mdir_a(v);
    const std::vector<MdirEntry> entries = parse_mdir(listing);
    const std::vector<MattribEntry> attributes = mattrib_list(v);
    const struct {
        const char* key;
        const char* name;
    } files[] = {{"bio_entry", "IO.SYS"},
                 {"dos_entry", "MSDOS.SYS"},
                 {"shell_entry", "COMMAND.COM"},
                 {"self_entry", "KORVELT.EXE"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Value& e = at(record, f.key);
        EXPECT_EQ(at(e, "name").text, f.name);
        // Without this flag a file absent from mdir's listing would pass, since the comparisons in
        // the loop would never run.
        bool found = false;
        for (const MdirEntry& m : entries) {
            if (m.name != f.name) continue;
            found = true;
            EXPECT_EQ(at(e, "size").integer(), int64_t(m.size));
            EXPECT_EQ(at(e, "date").text, m.date);
            // Only hours and minutes are compared, so the document's text is cut to five
            // characters. A four-character time from mdir gets a leading zero: "9:05" becomes
            // "09:05".
            EXPECT_EQ(at(e, "time").text.substr(0, 5), m.time.size() == 4 ? "0" + m.time : m.time);
        }
        EXPECT_TRUE(found) << listing;
        for (const MattribEntry& a : attributes)
            if (a.name == f.name) {
                EXPECT_EQ(at(e, "attrib").integer(), a.attrib);
            }
    }
    std::smatch m;
    // The record may hold the label as a file name, with a dot after the eighth character. "SHOWN
    // DI.SK" loses that dot and becomes "SHOWN DISK", as mdir prints it.
    std::string label = at(record, "volume_label").text;
    if (label.size() > 8 && label[8] == '.') label.erase(8, 1);
    // The pattern ends the label at its last character that is not a space, so padding does not
    // count. When mdir names no label, the record's must be empty.
    if (std::regex_search(listing, m, std::regex("Volume in drive : is (.*[^ ]) *\n")))
        EXPECT_EQ(label, std::string(m[1]));
    else
        EXPECT_EQ(label, "") << listing;
}

// Sums the first 440 bytes only, which leaves out the disk signature and the partition table that
// follow the boot code in a master boot record.
uint32_t code_sum(const std::vector<uint8_t>& sector) { return word_checksum(sector.data(), 440); }

// A way to put known boot code on a disk that is already partitioned. The install function is
// called only when the loader is available on this machine.
struct BootLoader {
    const char* name;
    bool available;
    std::function<void(const std::string& image)> install;
};

TEST(InspectShow, HardDiskDecodedAsDosToolsSeeIt) {
    REQUIRE_DISK_TOOLS();
    const BootLoader loaders[] = {
        {"install-mbr", have_tool("install-mbr"),
         [](const std::string& image) {
             run_tool_ok({"install-mbr", image});
         }},
        {"SYSLINUX mbr.bin", access(SYSLINUX_MBR.c_str(), R_OK) == 0,
         [](const std::string& image) {
             // Without notrunc, dd would cut the image down to the 440 bytes it writes. One block
             // of 440 also stops short of the partition table at byte 446.
             run_tool_ok({"dd", "if=" + SYSLINUX_MBR, "of=" + image, "bs=440", "count=1", "conv=notrunc",
                          "status=none"});
         }},
    };
    // Counts the loaders tried, so that a machine with neither reports a skip and not an empty
    // pass.
    int made = 0;
    for (const BootLoader& loader : loaders) {
        if (!loader.available) continue;
        SCOPED_TRACE(loader.name);
        ++made;
        TempDir dir;
        SystemDisk disk = make_hard_disk(dir.file("hd.img"));
        // The label and the boot code must be in place before -i, because the record it writes is
        // what show decodes and what the tools' readings are compared with.
        mlabel(disk.volume, "SHOWN DISK");
        loader.install(disk.image);
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        // Taken after -i, which writes to the image, so the comparison at the end of the loop
        // covers show alone.
        const std::vector<uint8_t> before = read_bytes(disk.image);

        const Inspected shown = inspect_json({"show"}, disk.env());
        ASSERT_EQ(shown.run.status, 0) << shown.run.err;
        const Value& record = at(shown.doc, "record");
        EXPECT_EQ(at(at(shown.doc, "load"), "loads").boolean, true);
        EXPECT_EQ(at(at(record, "record_sum"), "holds").boolean, true);
        EXPECT_EQ(at(at(record, "drive"), "letter").text, "C");
        EXPECT_EQ(at(at(record, "dos_version"), "minor").integer(), 22);
        const Value& location = at(record, "location");
        EXPECT_EQ(at(location, "disk").text, "hard disk 0");
        EXPECT_EQ(at(location, "sector_number").integer(), 63);
        EXPECT_EQ(at(record, "comspec").text, "C:\\COMMAND.COM");
        EXPECT_EQ(at(record, "system_files").text, "IO.SYS and MSDOS.SYS");
        expect_entries_as_mdir_says(record, disk.volume);

        const Value& boot = at(record, "boot_sector");
        expect_bpb_as_minfo_says(boot, disk.volume);
        expect_fat_as_fsck_says(boot, disk.volume);
        EXPECT_EQ(at(at(boot, "system_files").items.at(0), "name").text, "IO.SYS");
        EXPECT_TRUE(at(boot, "signature_right").boolean);

        const Value& mbr = at(record, "mbr");
        const std::vector<SfdiskEntry> table = sfdisk_entries(disk.image);
        // Exactly one partition is required before table[0] is read; the loop below then expects
        // the other three entries of the table to be unused.
        ASSERT_EQ(table.size(), 1u);
        const Value& first = at(mbr, "partitions").items.at(0);
        EXPECT_EQ(at(first, "start").integer(), int64_t(table[0].start));
        EXPECT_EQ(at(first, "sectors").integer(), int64_t(table[0].size));
        EXPECT_EQ(at(first, "type").integer(), table[0].type);
        EXPECT_EQ(at(first, "active").boolean, table[0].bootable);
        for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(at(at(mbr, "partitions").items.at(i), "used").boolean);
        // The code is the boot loader's, byte for byte.
        EXPECT_EQ(at(at(mbr, "boot_code"), "sum").integer(), code_sum(read_sector(disk.image, 0)));
        EXPECT_FALSE(at(at(mbr, "boot_code"), "zero").boolean);
        EXPECT_TRUE(at(mbr, "extended").is(Value::Kind::null));

        // The text says the same.
        const RunResult text = run_inspect({"show"}, disk.env());
        EXPECT_EQ(text.status, 0);
        // The text pads names to 24 columns, so the expected string includes the spaces. The
        // number comes from the JSON document, which ties the two forms of output together.
        EXPECT_NE(text.out.find("BPB_SecPerTrk           " +
                                std::to_string(*at(boot, "BPB_SecPerTrk").integer()) + "\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("partition entry 1       active, type 06h FAT16 (32 MB and over)"),
                  std::string::npos);
        EXPECT_EQ(read_bytes(disk.image), before);
    }
    if (made == 0) GTEST_SKIP() << "neither install-mbr nor " << SYSLINUX_MBR << " is installed";
}

TEST(InspectShow, FloppyDecodedAsDosToolsSeeIt) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk disk = make_floppy_disk(dir.file("fd.img"));
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const Inspected shown = inspect_json({"show"}, disk.env());
    ASSERT_EQ(shown.run.status, 0) << shown.run.err;
    const Value& record = at(shown.doc, "record");
    EXPECT_EQ(at(at(record, "location"), "disk").text, "floppy drive 0");
    // A floppy has no master boot record: its boot record is sector 0, and the record's field for
    // the other is expected to be all zero.
    EXPECT_EQ(at(at(record, "location"), "sector_number").integer(), 0);
    EXPECT_TRUE(at(at(record, "mbr"), "zero").boolean);
    expect_bpb_as_minfo_says(at(record, "boot_sector"), disk.volume);
    expect_fat_as_fsck_says(at(record, "boot_sector"), disk.volume);
    expect_entries_as_mdir_says(record, disk.volume);
}

// FreeDOS's KERNEL.SYS alone is named as its family, the second file's
// entry as empty.
TEST(InspectShow, TheKernelFamilyIsNamed) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    // The same hard disk as elsewhere, but with FreeDOS's files and boot record, so the family has
    // to be told from the disk's contents.
    SystemDisk disk = make_hard_disk(dir.file("hd.img"), freedos_files(), freedos_boot_name);
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const std::string family = "KERNEL.SYS alone (FreeDOS), no second system file";
    const RunResult text = run_inspect({"show"}, disk.env());
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("system files            " + family + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("second system file      none: KERNEL.SYS is the only one\n"), std::string::npos);
    const Inspected shown = inspect_json({"show"}, disk.env());
    const Value& record = at(shown.doc, "record");
    EXPECT_EQ(at(record, "system_files").text, family);
    EXPECT_EQ(at(record, "sys_ms").integer(), 1);
    EXPECT_EQ(at(record, "sys_ibm").integer(), 1);
    EXPECT_EQ(at(at(record, "bio_entry"), "name").text, "KERNEL.SYS");
    EXPECT_EQ(at(at(record, "dos_entry"), "name").text, "");
}

// A record whose texts would drive a terminal: shown as '?' there, passed
// as they are elsewhere, exact in JSON.
TEST(InspectShow, DiskTextCannotDriveTheTerminal) {
    TempDir dir;
    // The record is built in memory, so this test needs no disk tools. Sealing comes last because
    // the record sum must match the texts, or show would not exit with 0.
    check_record rec{};
    init_header(&rec);
    put16(rec.drive, 2);
    // ESC [2J clears a terminal's screen and BEL sounds it; the label's ESC ]0; begins a change of
    // window title.
    strcpy(rec.comspec, "C:\\\x1b[2J\a.COM");
    strcpy(rec.volume_label, "BAD\x1b]0;X");
    seal_record(&rec);
    write_bytes(dir.file("x.dat"), bytes_of(rec));
    const std::vector<std::string> args = {"show", "--host", dir.file("x.dat")};

    const RunResult tty = run_binary_on_pty(KORVELT_INSPECT_BINARY, args, {}, {});
    EXPECT_EQ(tty.status, 0) << tty.err;
    // Searches the whole output, so the label is covered as well as the COMSPEC text. Each control
    // byte gives one '?', while the printable "[2J" after it stays.
    EXPECT_EQ(tty.out.find_first_of("\x1b\a"), std::string::npos);
    EXPECT_NE(tty.out.find("C:\\?[2J?.COM"), std::string::npos) << tty.out;
    const RunResult pipe = run_inspect(args, {});
    EXPECT_NE(pipe.out.find("C:\\\x1b[2J\a.COM"), std::string::npos);
    const Inspected j = inspect_json(args, {});
    EXPECT_EQ(at(at(j.doc, "record"), "comspec").text, "C:\\\x1b[2J\a.COM");
    // JSON allows no raw control characters within strings, so the output must carry them as
    // escapes, while the parsed value above gives back the exact bytes.
    EXPECT_NE(j.run.out.find("\\u001b[2J\\u0007"), std::string::npos);
}

TEST(InspectShow, HostileFilesStopWithOneLineOrAreDecoded) {
    TempDir dir;
    check_record rec{};
    init_header(&rec);
    put16(rec.drive, 2);
    seal_record(&rec);
    std::vector<uint8_t> sound = bytes_of(rec), broken = sound;
    // Flipped after sealing and well past the header, so the file is still recognised as a record
    // but its sum no longer holds.
    broken[600] ^= 1;
    const std::string not_a_record =
        " is not a KORVELT checksum file: it does not begin with \"KORVELT Mar 10, 1992 - checksum file.\"\n";
    // Status 2 means the file is not taken for a record at all, 1 that it is decoded but found
    // wrong, and 0 that it holds. The cut file keeps 40 bytes, just enough for the 37 characters
    // of the header text, and so gives 1 and not 2.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int status;
        std::string err;   // after the path, for status 2
    } cases[] = {
        {"empty", {}, 2, not_a_record},
        {"text", to_bytes("hello\n"), 2, not_a_record},
        {"sound", sound, 0, ""},
        {"record sum wrong", broken, 1, ""},
        {"cut after the header", std::vector<uint8_t>(sound.begin(), sound.begin() + 40), 1, ""},
        {"longer",
         [&] {
             // Works on a copy, padded to 5000 bytes: what follows the record must not affect the
             // result.
             auto b = sound;
             b.resize(5000, 0xEE);
             return b;
         }(),
         0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir.file("x.dat"), c.bytes);
        const RunResult r = run_inspect({"show", "--host", dir.file("x.dat")}, {});
        EXPECT_EQ(r.status, c.status);
        // A refused file gives one line on stderr and nothing on stdout. A damaged record is still
        // printed, with its record sum line, and leaves stderr empty.
        if (c.status == 2) {
            EXPECT_EQ(r.err, "korvelt-inspect: " + dir.file("x.dat") + c.err);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("record sum"), std::string::npos);
        }
    }
    // The directory is made readable first, so the refusal must come from its not being a regular
    // file and not from its permissions.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const RunResult directory = run_inspect({"show", "--host", dir.path()}, {});
    EXPECT_EQ(directory.err, "korvelt-inspect: cannot read " + dir.path() + ": not a regular file\n");
    EXPECT_EQ(directory.status, 2);
}

}   // namespace
