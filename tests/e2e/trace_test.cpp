// SPDX-License-Identifier: MIT
// The interrupt trace of a run: one line for every request, nested requests
// one level deeper right after the request they serve, and a run that is
// the same with and without it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nbd_servers.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// '#' in the mask stands for an upper-case hex digit.
bool fits(const std::string& s, size_t at, const std::string& mask) {
    if (s.size() < at + mask.size()) return false;
    for (size_t i = 0; i < mask.size(); ++i) {
        const char c = s[at + i];
        if (mask[i] == '#' ? !isdigit(c) && (c < 'A' || c > 'F') : c != mask[i]) return false;
    }
    return true;
}

// The depth of a line in the form the README gives, 0 for any other line.
size_t depth_of(const std::string& line) {
    const std::string regs = "AX=#### BX=#### CX=#### DX=#### SI=#### DI=####";
    size_t at = 0, depth = 0;
    while (at < line.size() && isdigit(line[at])) depth = depth * 10 + size_t(line[at++] - '0');
    const std::string in = " INT ##h " + regs + " -> ";
    if (!fits(line, at, in)) return 0;
    at += in.size();
    const std::string out = line.substr(at, 6 + regs.size());
    const bool returned = (fits(out, 0, "NC ") || fits(out, 0, "CY ")) &&
                          (fits(out, 3, "NZ ") || fits(out, 3, "ZR ")) && fits(out, 6, regs);
    const bool gone = out == "does not return" + std::string(out.size() - 15, ' ');
    if (!returned && !gone) return 0;
    at += out.size();
    for (const std::string lead : {" from \"", " passed on by \""}) {
        if (line.compare(at, lead.size(), lead) != 0) continue;
        const size_t to = line.find("\" to \"", at + lead.size());
        if (to == std::string::npos) return 0;
        const size_t end = line.find('"', to + 6);
        if (end == std::string::npos) return 0;
        return end + 1 == line.size() || line.compare(end + 1, 2, ": ") == 0 ? depth : 0;
    }
    return 0;
}

// "AX=0201 BX=0000 CX=0001 DX=0180 SI=0000 DI=0000"
std::string registers(uint16_t ax, uint16_t cx, uint16_t dx) {
    char text[64];
    snprintf(text, sizeof text, "AX=%04X BX=0000 CX=%04X DX=%04X SI=0000 DI=0000", ax, cx, dx);
    return text;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    }
    TempDir dir;
    SystemDisk disk;
};

TEST_F(Trace, TestRunShowsTheBootRecordReadThroughTheHook) {
    LINUX_BUILD_ONLY("the trace shows the emulated PC's own vector table");
    const RunResult plain = run_program({"-t"}, disk.env());
    const mode_t mask = umask(0);
    umask(mask);
    const std::string file = dir.file("trace.txt");
    const RunResult traced = run_program({"-t"}, with(disk.env(), {{"KORVELT_TRACE", file}}));
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
    EXPECT_EQ(traced.status, plain.status);
    EXPECT_EQ(plain.out, "KORVELT test: everything looks fine!\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    const std::vector<std::string> lines = lines_of(file);
    ASSERT_FALSE(lines.empty());
    size_t depth = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const size_t d = depth_of(line);
        ASSERT_NE(d, 0u);
        // A request is one level below the request it was made for.
        EXPECT_LE(d, depth + 1);
        depth = d;
    }
    EXPECT_TRUE(starts_with(lines.back(), "1 INT 21h AX=4C00"));
    EXPECT_NE(lines.back().find("does not return"), std::string::npos);

    // The INT 13h request the block driver made for logical sector 0, as
    // the hook saw it, passed on to the BIOS, with the CHS the record holds.
    const check_record rec = record_of(read_dos_file(disk.volume, "::/KORVELT.DAT"));
    const std::string bios_request = registers(0x0201, uint16_t(rec.bios_cyl << 8 | rec.bios_sect),
                                               uint16_t(rec.bios_head << 8 | rec.bios_drive));
    EXPECT_EQ(bios_request, registers(0x0201, 0x0001, 0x0180));
    const std::string read = "1 INT 25h " + registers(0x0002, 0xFFFF, 0x0000) + " -> NC NZ ";
    const std::string read_end = "from \"program\" to \"DOS absolute read\": logical sector 0";
    size_t at = 0;
    while (at < lines.size() && !starts_with(lines[at], read)) ++at;
    ASSERT_LT(at + 3, lines.size()) << "no absolute read of logical sector 0";
    ASSERT_GE(at, 2u);
    EXPECT_EQ(lines[at].substr(lines[at].size() - read_end.size()), read_end);
    EXPECT_TRUE(starts_with(lines[at + 1], "2 INT 13h " + bios_request));
    EXPECT_NE(lines[at + 1].find("from \"DOS block driver\" to \"KORVELT location capture\": sector 63"),
              std::string::npos);
    EXPECT_TRUE(starts_with(lines[at + 2], "3 INT 13h " + bios_request));
    EXPECT_NE(lines[at + 2].find("passed on by \"KORVELT location capture\" to \"BIOS disk\": sector 63"),
              std::string::npos);
    // The hook goes in just before and comes out just after.
    EXPECT_NE(lines[at - 2].find("AX=2513"), std::string::npos);
    EXPECT_NE(lines[at - 2].find(": slot 13h \"KORVELT location capture\""), std::string::npos);
    EXPECT_NE(lines[at + 3].find(": slot 13h \"BIOS disk\""), std::string::npos);

    // The program's DOS calls are INT 21h requests, with DOS's reads under them.
    const std::string open = "1 INT 21h " + registers(0x3D00, 0, 0) + " -> NC NZ AX=0005 ";
    at = 0;
    while (at < lines.size() && !starts_with(lines[at], open)) ++at;
    ASSERT_LT(at + 1, lines.size()) << "no open of the checksum file";
    EXPECT_NE(lines[at].find("to \"DOS functions\": \"C:\\KORVELT.DAT\""), std::string::npos);
}

// However the BIOS gets the sectors from the image, the scan's own requests
// are one read of each whole track, head after head, cylinder after
// cylinder, and one look at the keyboard after each cylinder.
TEST_F(Trace, EmergencyScanReadsEachTrackOnceInTheirOrder) {
    LINUX_BUILD_ONLY("the trace shows the emulated PC's own vector table");
    const std::string file = dir.file("trace.txt");
    const RunResult r = run_program({"-e"}, with(disk.env(), {{"KORVELT_TRACE", file}}), "nn");
    ASSERT_EQ(r.status, 0) << r.err;
    // 20 cylinders, of which INT 13h 08h reports 19.
    const unsigned cylinders = 19, heads = 16, sectors = 63;
    const std::string to_bios = " from \"program\" to \"BIOS ";
    std::vector<std::string> expected = {"1 INT 13h " + registers(0x0800, 0, 0x0080) + " -> NC NZ " +
                                         registers(0, 0x123F, 0x0F01) + to_bios + "disk\""};
    for (unsigned c = 0; c < cylinders; ++c) {
        for (unsigned h = 0; h < heads; ++h) {
            const std::string chs = registers(sectors, uint16_t(c << 8 | 1), uint16_t(h << 8 | 0x80));
            const unsigned first = (c * heads + h) * sectors;
            expected.push_back("1 INT 13h " +
                               registers(0x0200 | sectors, uint16_t(c << 8 | 1), uint16_t(h << 8 | 0x80)) +
                               " -> NC NZ " + chs + to_bios + "disk\": sectors " + std::to_string(first) +
                               "-" + std::to_string(first + sectors - 1));
        }
        expected.push_back("1 INT 16h " + registers(0x0100, 0, 0) + " -> NC ZR " + registers(0, 0, 0) +
                           to_bios + "keyboard\"");
    }
    std::vector<std::string> scan;
    for (const std::string& line : lines_of(file))
        if (line.find(to_bios) != std::string::npos && scan.size() < expected.size()) scan.push_back(line);
    EXPECT_EQ(scan, expected);
}

// The INT 13h requests of an install under DOS 3.30, 5.00 and 6.22, line
// for line as these versions have always made them, on a disk that a DOS 7
// reads otherwise: C: of type 0Eh, a logical drive in an extended
// partition of type 0Fh, a FAT32 partition and one past what CHS reaches
// (a geometry of 1024 x 4 x 16 sectors, 32 MiB, over 48 MiB). A DOS
// before 7.0 asks for none of the extensions and reads by cylinder, head
// and sector alone.
TEST(TraceOfOldDos, TheInt13hRequestsAreThoseOfEveryEarlierRelease) {
    LINUX_BUILD_ONLY("the trace shows the emulated PC's own vector table");
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const std::string image = dir.file("hd.img");
    make_blank(image, 48 * 1024 * 1024);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image},
                "label: dos\nstart=2048, size=32768, type=e, bootable\nstart=34816, size=8192, type=f\n"
                "start=43008, size=32768, type=c\nstart=75776, type=6\nstart=36864, size=4096, type=6\n");
    const SystemDisk disk = make_system_volume(image, 2048, 32768);
    const std::vector<uint8_t> built = read_bytes(image);
    std::string all;
    for (const char* version : {"3.30", "5.00", "6.22"}) {
        write_bytes(image, built);
        const std::string file = dir.file(std::string("trace-") + version + ".txt");
        const RunResult r = run_program({"-i"}, with(disk.env(), {{"KORVELT_DOS", version},
                                                                  {"KORVELT_HD0_CHS", "1024,4,16"},
                                                                  {"KORVELT_TRACE", file}}));
        EXPECT_EQ(r.status, 0) << r.err;
        all += std::string("== ") + version + "\n";
        for (const std::string& line : lines_of(file))
            if (line.find(" INT 13h ") != std::string::npos) all += line + "\n";
    }
    const std::vector<uint8_t> expected =
        read_bytes(KORVELT_SOURCE_DIR "/tests/e2e/records/int13-dos3-to-6.txt");
    EXPECT_EQ(all, std::string(expected.begin(), expected.end()));
}

TEST_F(Trace, FileThatCannotBeWrittenIsTold) {
    const RunResult refused =
        run_program({"-t"}, with(disk.env(), {{"KORVELT_TRACE", dir.file("none/trace.txt")}}));
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "korvelt: KORVELT_TRACE: cannot open '" + dir.file("none/trace.txt") +
                               "': No such file or directory\n");
    EXPECT_EQ(refused.status, 1);

    // A trace that fills the disk ends; the run does not.
    const RunResult full = run_program({"-t"}, with(disk.env(), {{"KORVELT_TRACE", "/dev/full"}}));
    EXPECT_EQ(full.out, "KORVELT test: everything looks fine!\n");
    EXPECT_EQ(full.err, "korvelt: KORVELT_TRACE: cannot write: No space left on device\n");
    EXPECT_EQ(full.status, 0);
}

}   // namespace

namespace {

using namespace test;

// The trace is opened without emptying it and without waiting, and is
// emptied only once it is known to be none of the machine's files: a
// trace that is an image, or a base behind one, is a setting error that
// leaves both as they were; a FIFO no one reads is refused, and one whose
// reader stops reading holds the run for a while, never for ever.
class TraceTarget : public ::testing::Test {
protected:
    void SetUp() override {
        LINUX_BUILD_ONLY("the trace file is the Linux build's");
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        image = read_bytes(disk.image);
    }
    Env traced(const std::string& trace) const { return with(disk.env(), {{"KORVELT_TRACE", trace}}); }
    TempDir dir;
    SystemDisk disk;
    std::vector<uint8_t> image;
};

TEST_F(TraceTarget, ATraceThatIsAFileOfTheMachineIsRefusedAndEmptiesNothing) {
    REQUIRE_NBD_TOOLS();
    std::filesystem::create_symlink(disk.image, dir.file("link"));
    write_bytes(dir.file("base.img"), image);
    run_tool_ok(
        {"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", "base.img", dir.file("top.qcow2")});
    std::filesystem::create_symlink(dir.file("base.img"), dir.file("base-link"));
    const struct {
        const char* what;
        Env env;
        std::string line;
    } cases[] = {
        {"the image through a link", traced(dir.file("link")),
         "korvelt: KORVELT_TRACE: '" + dir.file("link") + "' is the image of KORVELT_HD0 too\n"},
        {"the base behind the image",
         with(traced(dir.file("base-link")), {{"KORVELT_HD0", dir.file("top.qcow2")}}),
         "korvelt: KORVELT_HD0: cannot open '" + dir.file("top.qcow2") + "': its backing file '" +
             dir.file("base.img") + "' is the trace (KORVELT_TRACE) too\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_program({"-r"}, c.env, "yy");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_bytes(disk.image) == image);
        EXPECT_TRUE(read_bytes(dir.file("base.img")) == image);
    }
    // A trace of the run's own replaces what an old one held.
    write_bytes(dir.file("trace.txt"), to_bytes("an old trace\n"));
    ASSERT_EQ(run_program({"-t"}, traced(dir.file("trace.txt"))).status, 0);
    const std::vector<uint8_t> now = read_bytes(dir.file("trace.txt"));
    EXPECT_EQ(std::string(now.begin(), now.begin() + 6), "1 INT ");
}

TEST_F(TraceTarget, AFifoNoOneReadsIsRefusedAndAStalledReaderHoldsNothingForEver) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const RunResult alone = run_program({"-e"}, traced(fifo), "nn");
    EXPECT_EQ(alone.err, "korvelt: KORVELT_TRACE: '" + fifo + "' is a FIFO that no one reads\n");
    EXPECT_EQ(alone.status, 1);

    // A reader that never reads: the pipe fills, the trace stops, the scan goes on.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const RunResult plain = run_program({"-e"}, disk.env(), "nn");
    const RunResult stalled = run_program({"-e"}, traced(fifo), "nn", std::chrono::seconds(30));
    ::close(reader);
    EXPECT_FALSE(stalled.timed_out);
    EXPECT_EQ(stalled.out, plain.out);
    std::string err = stalled.err;
    const std::string said = "korvelt: KORVELT_TRACE: cannot write: Resource temporarily unavailable\n";
    const size_t at = err.find(said);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.erase(at, said.size()), plain.err);
    EXPECT_EQ(stalled.status, plain.status);
}

}   // namespace
