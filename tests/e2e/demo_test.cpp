// SPDX-License-Identifier: MIT
// The demo PC builder's images, checked with dosfstools and mtools, the
// changes it makes to them, and the demo script run from start to end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/run_program.h"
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

// --- the README's examples ---------------------------------------------------

std::string source_file(const std::string& path) {
    std::ifstream in(std::string(KORVELT_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One command of a shell example, and the lines it shows after it.
struct Shown {
    std::string command;
    std::vector<std::string> lines;
};

// The README's shell examples, in their order: its code blocks (indented
// four spaces) whose first line is a command after "$ ".
std::vector<Shown> shell_examples(const std::string& text) {
    std::vector<Shown> out;
    std::istringstream in(text);
    std::string line, before = "";
    bool in_session = false;
    while (std::getline(in, line)) {
        const bool code = line.compare(0, 4, "    ") == 0;
        if (code && before.empty() && line.compare(4, 2, "$ ") == 0) in_session = true;
        if (!code && !line.empty()) in_session = false;
        if (in_session && code) {
            if (line.compare(4, 2, "$ ") == 0)
                out.push_back({line.substr(6), {}});
            else
                out.back().lines.push_back(line.substr(4));
        }
        if (!code || !in_session) before = line;
    }
    return out;
}

// A shown line as a pattern: "..." stands for any text, and so does a
// time of the host's clock, which no two runs share.
std::regex shown_pattern(const std::string& shown) {
    static const std::string TIME = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z";
    static const std::regex time(TIME);
    std::string pattern;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 3, "...") == 0) {
            pattern += ".*";
            i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(shown[i])) &&
                   std::regex_match(shown.substr(i, 20), time)) {
            pattern += TIME;
            i += 19;
        } else {
            if (std::strchr("\\^$.|?*+()[]{}", shown[i])) pattern += '\\';
            pattern += shown[i];
        }
    }
    return std::regex(pattern);
}

// The lines a command wrote against those an example shows: a line "..."
// stands for any lines there, none included.
bool shows(const std::vector<std::string>& shown, const std::vector<std::string>& got) {
    std::vector<std::optional<std::regex>> patterns;
    for (const std::string& line : shown) {
        const size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos && line.substr(text) == "...")
            patterns.emplace_back();
        else
            patterns.emplace_back(shown_pattern(line));
    }
    // fits[s][g]: the shown lines from s on stand for the lines got from g on.
    std::vector<std::vector<bool>> fits(patterns.size() + 1, std::vector<bool>(got.size() + 1, false));
    fits[patterns.size()][got.size()] = true;
    for (size_t s = patterns.size(); s-- > 0;)
        for (size_t g = got.size() + 1; g-- > 0;)
            fits[s][g] = patterns[s]
                             ? g < got.size() && fits[s + 1][g + 1] && std::regex_match(got[g], *patterns[s])
                             : fits[s + 1][g] || (g < got.size() && fits[s][g + 1]);
    return fits[0][0];
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Lines without the blanks at their ends, which a page does not show.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    return out;
}

// Every shell example of the README, run in one shell from a directory
// where build-demo/ holds this build's programs, as tools/demo.sh leaves
// its own: each command's output (both streams) must be the lines the
// README shows for it; one shown without output ends with status 0, as a
// session goes on, unless an "echo $?" after it shows its status. The
// sizes the README gives must be those of the files the build and the demo
// PC builder make.
TEST(Readme, EveryShellExampleShowsWhatItSays) {
    REQUIRE_TOOLS("jq");
    TempDir dir;
    std::string build = KORVELT_BINARY;
    build.erase(build.rfind('/'));
    ASSERT_EQ(::mkdir(dir.file("build-demo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("build-demo/tools").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("build-demo/demo-pc").c_str(), 0755), 0);
    for (const std::string program : {"korvelt", "korvelt-inspect"})
        ASSERT_EQ(::symlink((build + "/" + program).c_str(), dir.file("build-demo/" + program).c_str()), 0);
    ASSERT_EQ(::symlink(BUILDER.c_str(), dir.file("build-demo/tools/korvelt-demo-pc").c_str()), 0);

    const std::string readme = source_file("README.md");
    const std::vector<Shown> examples = shell_examples(readme);
    ASSERT_GE(examples.size(), 10u);
    // Each command's status is its own again when the next one starts.
    std::string script = "cd '" + dir.path() + "'\nstatus=0\n";
    for (size_t i = 0; i < examples.size(); ++i)
        script += "printf '\\036%d\\n' " + std::to_string(i) + "\n(exit $status)\n{ " + examples[i].command +
                  "\n} </dev/null 2>&1\nstatus=$?\nprintf '\\n\\036 %d\\n' $status\n";
    const test::ToolResult r = test::run_tool(
        {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir.path(), "LC_ALL=C", "bash", "-c", script});
    for (size_t i = 0; i < examples.size(); ++i) {
        SCOPED_TRACE("$ " + examples[i].command);
        const std::string head = "\036" + std::to_string(i) + "\n";
        const size_t from = r.out.find(head);
        ASSERT_NE(from, std::string::npos) << r.out << r.err;
        const size_t to = r.out.find("\n\036 ", from);
        ASSERT_NE(to, std::string::npos);
        std::string got = r.out.substr(from + head.size(), to - from - head.size());
        if (!got.empty() && got.back() == '\n') got.pop_back();
        const int status = std::atoi(r.out.c_str() + to + 3);
        if (!examples[i].lines.empty()) {
            EXPECT_TRUE(shows(lines_of(join(examples[i].lines)), lines_of(got))) << "it wrote:\n" << got;
        } else if (i + 1 == examples.size() || examples[i + 1].command != "echo $?") {
            EXPECT_EQ(status, 0) << got;
        }
    }

    // The sizes: the demo PC's disks, and KORVELT.COM where the build makes it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("`hd0.img`, a ([0-9]+) MiB hard disk")));
    EXPECT_EQ(file_bytes(dir.file("build-demo/demo-pc/hd0.img")).size() >> 20, std::stoul(m[1]));
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("`fd0.img`, a 1.44 MB floppy")));
    EXPECT_EQ(file_bytes(dir.file("build-demo/demo-pc/fd0.img")).size(), 1474560u);
    const std::string com = KORVELT_COM_FILE;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("`build/KORVELT.COM`, about ([0-9]+) KB")));
    if (!com.empty()) {
        const long bytes = long(file_bytes(com).size()), said = long(std::stoul(m[1])) * 1024;
        EXPECT_LE(std::labs(bytes - said), 1024) << "KORVELT.COM is " << bytes << " bytes";
    }
}

}   // namespace
