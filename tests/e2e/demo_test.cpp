// SPDX-License-Identifier: MIT
// The demo PC builder's images, checked with dosfstools and mtools, the
// changes it makes to them, and the demo script run from start to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/test_dirs.h"

namespace {

using test::TempDir;
using test::Volume;

const std::string BUILDER = KORVELT_DEMO_PC;
constexpr uint64_t PARTITION_START = 63;

test::ToolResult builder(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BUILDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_tool(argv);
}

void build(const TempDir& dir) {
    const test::ToolResult r = builder({"build", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The whole image in one read: byte by byte, tens of MB take long under the sanitizers.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

std::vector<uint8_t> sector(const std::vector<uint8_t>& image, uint64_t lba) {
    return {image.begin() + long(lba * 512), image.begin() + long(lba * 512 + 512)};
}

uint32_t le32(const std::vector<uint8_t>& s, size_t at) {
    return uint32_t(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | uint32_t(s[at + 3]) << 24);
}

std::vector<std::string> names(const std::vector<test::MdirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Whether the first MB of the volume holds the text: where the demo's files lie.
bool volume_holds(const std::vector<uint8_t>& image, const std::string& text) {
    const auto from = image.begin() + long(PARTITION_START * 512), to = from + (1 << 20);
    return std::search(from, to, text.begin(), text.end()) != to;
}

TEST(DemoPc, ImagesAreSystemDisksThatDosToolsAccept) {
    REQUIRE_TOOLS("fsck.fat", "mdir", "mattrib");
    TempDir dir;
    build(dir);
    struct Case {
        std::string file;
        uint64_t offset;
        std::string label;
        std::vector<std::string> root;
    };
    const Case cases[] = {
        {"hd0.img", PARTITION_START, "DEMO DISK", {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "DOS"}},
        {"fd0.img", 0, "DEMO FLOPPY", {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Volume v{dir.file(c.file), c.offset};
        std::string report;
        EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
        const std::string listing = test::mdir_a(v);
        EXPECT_NE(listing.find("Volume in drive : is " + c.label), std::string::npos) << listing;
        EXPECT_EQ(names(test::parse_mdir(listing)), c.root) << listing;
        const auto attributes = test::mattrib_list(v);
        ASSERT_GE(attributes.size(), 2u);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(attributes[i].attrib, 0x07) << attributes[i].name;

        const auto boot = sector(file_bytes(v.image), c.offset);
        EXPECT_EQ(std::string(boot.begin() + 0x1E6, boot.begin() + 0x1FC), "IO      SYSMSDOS   SYS");
        EXPECT_EQ(boot[0x1FE], 0x55);
        EXPECT_EQ(boot[0x1FF], 0xAA);
    }
    EXPECT_EQ(names(test::parse_mdir(test::mdir_a({dir.file("hd0.img"), PARTITION_START}, "::/DOS"))),
              (std::vector<std::string>{".", "..", "README.TXT"}));

    // One active partition at sector 63, to the disk's end, on 16 heads and 63 sectors.
    const auto disk = file_bytes(dir.file("hd0.img"));
    const auto mbr = sector(disk, 0);
    EXPECT_EQ(mbr[0x1BE], 0x80);
    EXPECT_EQ(mbr[0x1BE + 4], 0x06);
    EXPECT_EQ(le32(mbr, 0x1BE + 8), PARTITION_START);
    EXPECT_EQ(le32(mbr, 0x1BE + 12), disk.size() / 512 - PARTITION_START);
    EXPECT_EQ(mbr[0x1BE + 5], 15);          // end head
    EXPECT_EQ(mbr[0x1BE + 6] & 0x3F, 63);   // end sector
    EXPECT_EQ(disk.size() % (16 * 63 * 512), 0u);
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 0x1CE, mbr.begin() + 0x1FE), std::vector<uint8_t>(48, 0));

    // A second build replaces the images with the same bytes.
    build(dir);
    EXPECT_EQ(file_bytes(dir.file("hd0.img")), disk);
}

TEST(DemoPc, ChangesAreThoseOfABootVirusADeleteAndAStrayWrite) {
    REQUIRE_TOOLS("fsck.fat", "mdir");
    TempDir dir;
    build(dir);
    const std::string hd = dir.file("hd0.img");
    const Volume c{hd, PARTITION_START};
    const auto before = file_bytes(hd);

    ASSERT_EQ(builder({"infect", hd}).status, 0);
    auto after = file_bytes(hd);
    const auto original = sector(before, 0), infected = sector(after, 0);
    EXPECT_EQ(sector(after, 6), original);   // sector 7 of track 0
    EXPECT_TRUE(std::equal(original.begin() + 0x1BE, original.end(), infected.begin() + 0x1BE));
    EXPECT_FALSE(std::equal(original.begin(), original.begin() + 0x1BE, infected.begin()));
    // Infected once only: the kept original is not overwritten by the virus.
    ASSERT_EQ(builder({"infect", hd}).status, 0);
    EXPECT_EQ(file_bytes(hd), after);
    EXPECT_EQ(builder({"infect", dir.file("fd0.img")}).status, 1);

    // Deleted as DEL does: gone from the listing, its clusters free (fsck
    // finds none lost), its data still on the disk.
    for (const std::string path : {"C:\\COMMAND.COM", "\\DOS\\README.TXT"}) {
        const test::ToolResult r = builder({"delete", hd, path});
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    }
    std::string report;
    EXPECT_TRUE(test::fsck_clean(c, &report)) << report;
    EXPECT_EQ(names(test::parse_mdir(test::mdir_a(c))),
              (std::vector<std::string>{"IO.SYS", "MSDOS.SYS", "DOS"}));
    EXPECT_EQ(names(test::parse_mdir(test::mdir_a(c, "::/DOS"))), (std::vector<std::string>{".", ".."}));
    after = file_bytes(hd);
    EXPECT_TRUE(volume_holds(after, "COMMAND.COM placeholder line 0300"));
    for (const std::string path : {"\\IO.SYS", "\\NOFILE.TXT", "\\NODIR\\README.TXT", "\\DOS", "\\A*.*"}) {
        const test::ToolResult r = builder({"delete", hd, path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_NE(r.err.find("korvelt-demo-pc: "), std::string::npos) << path;
    }
    EXPECT_EQ(file_bytes(hd), after);

    // The start of the boot record overwritten, the rest left.
    ASSERT_EQ(builder({"damage-boot", hd}).status, 0);
    const auto boot = sector(after, PARTITION_START), damaged = sector(file_bytes(hd), PARTITION_START);
    EXPECT_EQ(std::vector<uint8_t>(damaged.begin(), damaged.begin() + 128), std::vector<uint8_t>(128, 0xF6));
    EXPECT_TRUE(std::equal(boot.begin() + 128, boot.end(), damaged.begin() + 128));
}

// The script with the programs of this build, twice over the same demo PC.
TEST(DemoScript, RunsToItsEndTwiceShowingEveryOperation) {
    TempDir dir;
    std::string build_dir = KORVELT_BINARY;
    build_dir.erase(build_dir.rfind('/'));
    const std::vector<std::string> messages = {
        "New file C:\\KORVELT.DAT installed.",
        "New file H:\\KORVELT.DAT installed.",
        "KORVELT test: everything looks fine!",
        "!! Hard disk C master boot record has been changed!",
        "KORVELT detected 1 change in your system.",
        "Press any key to continue ... ",
        "$ korvelt-inspect check\n",
        " 1  mbr           changed      Hard disk C master boot record has been changed!\n",
        "      boot code (0000h-01B7h): 88 of 440 bytes changed\n",
        "What this looks like: The code of the master boot record was replaced while its partition table "
        "stayed, and the recorded master boot record is now at cylinder 0, head 0, sector 7 (sector 6)",
        "back to drive C (hard disk 0)?  y/n > ",
        "-> Master boot record written to disk.",
        "-> Boot record written to disk.",
        "Now reboot the system ... ",
        "Scanning hard disk 0 (79 cylinders x 16 heads x 63 sectors)",
        "*........",
        "Put boot record back in place?  y/n > ",
        "The demo ran to its end.",
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const test::ToolResult r =
            test::run_tool({"env", "DEMO_BUILD=" + build_dir, "DEMO_DIR=" + dir.path(), "bash",
                            std::string(KORVELT_SOURCE_DIR) + "/tools/demo.sh"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string all = r.out + r.err;
        for (const std::string& m : messages) EXPECT_NE(all.find(m), std::string::npos) << m;
        EXPECT_EQ(r.err.find("demo: "), std::string::npos) << r.err;
    }
}

}   // namespace
