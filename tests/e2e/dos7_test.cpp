// A DOS 7.10 machine (KORVELT_DOS=7.10), as FreeDOS and the DOS of Windows
// 9x are: a volume of an LBA type is read by sector number (INT 13h 42h),
// the install records the place the BIOS's cylinders, heads and sectors
// give that sector, and a repair writes the boot record back there with
// 03h; a volume past what those reach cannot be recorded, and the install
// says why.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/disk/geometry.h"
#include "support/repair_texts.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

const std::string MBR_QUESTION =
    "\nWrite master boot record from file C:\\KORVELT.DAT\nback to drive C (hard disk 0)?  y/n > \n\n";
const std::string BOOT_QUESTION =
    "\nWrite boot record from file C:\\KORVELT.DAT\nback to drive C?  y/n > \n\n";
const std::string LOCATION_UNKNOWN = "!! Error: couldn't assess BIOS disk location of boot record.\n\a";

// A disk of `bytes` whose one partition, of `type`, starts at `start`, a
// FAT16 system volume of `sectors`.
SystemDisk lba_disk(const std::string& path, uint64_t bytes, const std::string& type, uint64_t start,
                    uint64_t sectors) {
    make_blank(path, bytes);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path},
                "label: dos\nstart=" + std::to_string(start) + ", size=" + std::to_string(sectors) +
                    ", type=" + type + ", bootable\n");
    return make_system_volume(path, start, sectors);
}

Env dos7(const SystemDisk& disk) { return with(disk.env(), {{"KORVELT_DOS", "7.10"}}); }

// The lines of a trace that name `what`.
std::vector<std::string> trace_lines(const std::string& file, const std::string& what) {
    std::vector<std::string> out;
    const std::vector<uint8_t> bytes = read_bytes(file);
    std::string text(bytes.begin(), bytes.end());
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// C: of type 0Eh from sector 2048: the capture sees DOS's 42h for it, the
// record holds the cylinder, head and sector 08h's geometry gives sector
// 2048, a changed boot record is reported and written back to exactly
// that sector, and the volume stays clean throughout.
TEST(Dos7, AVolumeOfAnLbaTypeIsRecordedAndRepairedAtThePlaceOfItsSectorNumber) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const uint64_t bytes = 64 * MiB;
    const SystemDisk disk = lba_disk(dir.file("hd.img"), bytes, "e", 2048, 40960);
    const std::string trace = dir.file("trace.txt");
    RunResult r = run_program({"-i"}, with(dos7(disk), {{"KORVELT_TRACE", trace}}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "New file C:\\KORVELT.DAT installed.\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(fsck_clean(disk.volume));
    if (!testing_com()) {
        EXPECT_EQ(trace_lines(trace, "to \"KORVELT location capture\": sector 2048").size(), 1u);
        EXPECT_EQ(trace_lines(trace, "INT 13h AX=4200").size(), trace_lines(trace, "INT 13h AX=42").size());
    }

    const auto g = pc::hard_disk_bios_geometry(bytes / 512, read_sector(disk.image, 0).data(), std::nullopt);
    ASSERT_TRUE(g);
    const check_record rec = record_of(read_dos_file(disk.volume, "::/KORVELT.DAT"));
    const unsigned track = 2048 / g->reported.sectors;
    EXPECT_EQ(rec.bios_drive, 0x80);
    EXPECT_EQ(rec.bios_cyl | (rec.bios_sect & 0xC0) << 2, track / g->reported.heads);
    EXPECT_EQ(rec.bios_head, track % g->reported.heads);
    EXPECT_EQ(rec.bios_sect & 0x3F, 2048 % g->reported.sectors + 1);

    const std::vector<uint8_t> installed = read_sector(disk.image, 2048);
    flip_byte(disk.image, 2048, 0x100);
    r = run_program({"-t"}, dos7(disk), " ");
    EXPECT_EQ(r.err, changes_found({"!! Boot record of disk C has been changed!\n\a"}));
    EXPECT_EQ(r.status, 1);
    r = run_program({"-r"}, dos7(disk), "yy");
    EXPECT_EQ(r.err, MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + BOOT_WRITTEN + REBOOT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_sector(disk.image, 2048), installed);
    EXPECT_TRUE(fsck_clean(disk.volume));
    r = run_program({"-t"}, dos7(disk));
    EXPECT_EQ(r.out, "KORVELT test: everything looks fine!\n");
    EXPECT_EQ(r.status, 0);

    // DOS 6.22 reads the same sector by cylinder, head and sector: the same
    // place, so its test of the record sees only the other DOS.
    r = run_program({"-t"}, disk.env(), " ");
    EXPECT_EQ(r.err, changes_found({"!! DOS version has been changed. Did you perform an upgrade?\n\a"}));
}

// A C: that starts past the 8 GB that cylinder, head and sector reach: DOS
// 7.10 reads it by sector number alone, and the install ends with the
// alert it gives a place it cannot assess, after a line that says why.
TEST(Dos7, AVolumePastCylinder1023EndsTheInstallAndSaysWhy) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const uint64_t start = 16777216;   // 8 GiB
    const SystemDisk disk = lba_disk(dir.file("hd.img"), 9 * GiB, "e", start, 40960);
    const RunResult r = run_program({"-i"}, dos7(disk), "y");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "DOS reads the boot record of C: by sector number at sector " + std::to_string(start) +
                         " of hard disk 0, beyond what cylinder, head and sector reach.\n" +
                         alerted(LOCATION_UNKNOWN));
    EXPECT_EQ(r.status, 1);
    for (const MdirEntry& e : parse_mdir(mdir_a(disk.volume))) EXPECT_NE(e.name, "KORVELT.DAT");
}

}   // namespace
