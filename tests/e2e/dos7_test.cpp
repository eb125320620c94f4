// SPDX-License-Identifier: MIT
// A DOS 7.10 machine (KORVELT_DOS=7.10), as FreeDOS and the DOS of Windows
// 9x are: a volume of an LBA type is read by sector number (INT 13h 42h),
// the install records the place the BIOS's cylinders, heads and sectors
// give that sector, and a repair writes the boot record back there with
// 03h; a volume past what those reach cannot be recorded, and the install
// says why. FAT32 disks as sfdisk and mkfs.fat make them, with Windows
// 98's system files, through every operation.
#include <sys/stat.h>

#include <stdexcept>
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

uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The cylinder, head and sector the disk's 08h geometry gives `lba`, as the
// record holds them.
void expect_place(const check_record& rec, const std::string& image, uint64_t lba) {
    const auto g =
        pc::hard_disk_bios_geometry(file_size(image) / 512, read_sector(image, 0).data(), std::nullopt);
    ASSERT_TRUE(g);
    const uint64_t track = lba / g->reported.sectors;
    EXPECT_EQ(rec.bios_drive, 0x80);
    EXPECT_EQ(unsigned(rec.bios_cyl | (rec.bios_sect & 0xC0) << 2), track / g->reported.heads);
    EXPECT_EQ(rec.bios_head, track % g->reported.heads);
    EXPECT_EQ(unsigned(rec.bios_sect & 0x3F), lba % g->reported.sectors + 1);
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

    expect_place(record_of(read_dos_file(disk.volume, "::/KORVELT.DAT")), disk.image, 2048);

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

// The emergency scan's output for a disk whose record's first sector is
// `record_at`: the banner and a dot a cylinder, the '*' in the cylinder of
// the track that holds its last sector.
std::string scan_out(const std::string& image, uint64_t record_at) {
    const auto g =
        pc::hard_disk_bios_geometry(file_size(image) / 512, read_sector(image, 0).data(), std::nullopt);
    const pc::Chs r = g->reported;
    const uint64_t track = (record_at + RECORD_SECTORS - 1) / r.sectors;
    return scan_banner(r.cylinders, r.heads, r.sectors) +
           std::string(r.cylinders, '.').insert(size_t(track / r.heads), "*");
}

// Where the checksum file's data lies on the disk, found by its first sector.
uint64_t record_sector(const SystemDisk& disk, const std::vector<uint8_t>& file) {
    const std::vector<uint8_t> first(file.begin(), file.begin() + 512);
    for (const auto& [lba, bytes] : nonzero_sectors(disk.image))
        if (lba >= disk.volume.offset && bytes == first) return lba;
    ADD_FAILURE() << "the checksum file's data is not on the disk";
    return 0;
}

// A file's contents with one byte changed, or changed back; its entry as
// it was.
void change_contents(const SystemDisk& disk, const DiskFile& f, size_t at, bool back = false) {
    std::string contents = f.contents;
    if (!back) contents.at(at) ^= 0x20;
    if (!f.attribs.empty()) mattrib(disk.volume, {"-r"}, "::/" + f.name);
    put_file(disk.volume, "::/" + f.name, contents, {1994, 5, 31, 6, 22, 0});
    if (!f.attribs.empty()) mattrib(disk.volume, f.attribs, "::/" + f.name);
}

const DiskFile& file_named(const std::vector<DiskFile>& files, const std::string& name) {
    for (const DiskFile& f : files)
        if (f.name == name) return f;
    throw std::runtime_error("no " + name);
}

const std::string CLEAN = "KORVELT test: everything looks fine!\n";

// FAT32 disks as one makes a Windows 98 image by hand (sfdisk type 0Ch,
// mkfs.fat -F 32, the files by mtools; sparse), at sector 63 and at 1 MiB,
// of 600 MiB, 4 GiB and 20 GiB, under DOS 7.10: install, test and quick
// test; a change of the MBR's code, the boot record's code and the shell
// each reported; the repair back to the installed bytes at the place of
// DOS's 42h; the emergency scan after the checksum file is deleted.
// fsck.fat finds each volume clean after every write, and mtools reads
// back the record KORVELT wrote.
TEST(Dos7Fat32, EveryOperationOnFat32DisksAsSfdiskAndMkfsFatMakeThem) {
    REQUIRE_DISK_TOOLS();
    const std::vector<DiskFile> files = windows98_files();
    const DiskFile& shell = file_named(files, "COMMAND.COM");
    const struct {
        uint64_t bytes, start;
    } disks[] = {{600 * MiB, 63}, {600 * MiB, 2048}, {4 * GiB, 63},
                 {4 * GiB, 2048}, {20 * GiB, 63},    {20 * GiB, 2048}};
    for (const auto& d : disks) {
        SCOPED_TRACE(std::to_string(d.bytes / MiB) + " MiB from sector " + std::to_string(d.start));
        TempDir dir;
        const SystemDisk disk = make_fat32_hard_disk(dir.file("hd.img"), d.bytes, d.start, files);
        const Env env = dos7(disk);
        RunResult r = run_program({"-i"}, env);
        ASSERT_EQ(r.out, "New file C:\\KORVELT.DAT installed.\n") << r.err;
        EXPECT_TRUE(fsck_clean(disk.volume));
        const std::vector<uint8_t> file = read_dos_file(disk.volume, "::/KORVELT.DAT");
        ASSERT_EQ(file.size(), size_t(RECORD_SIZE));
        check_record rec = record_of(file);
        EXPECT_TRUE(verify_record(&rec));
        expect_place(rec, disk.image, d.start);
        EXPECT_EQ(run_program({"-t"}, env).out, CLEAN);
        EXPECT_EQ(run_program({"-q"}, env).out, "KORVELT quick test: everything looks fine!\n");

        const std::vector<uint8_t> mbr = read_sector(disk.image, 0), boot = read_sector(disk.image, d.start);
        flip_byte(disk.image, 0, 10);
        flip_byte(disk.image, d.start, 0x100);
        change_contents(disk, shell, 5000);
        r = run_program({"-t"}, env, " ");
        EXPECT_EQ(r.err, changes_found({"!! Hard disk C master boot record has been changed!\n\a",
                                        "!! Boot record of disk C has been changed!\n\a",
                                        "!! Contents of C:\\COMMAND.COM have been modified!\n\a"}));
        EXPECT_EQ(r.status, 1);
        r = run_program({"-r"}, env, "yy");
        EXPECT_EQ(r.err, MBR_QUESTION + MBR_WRITTEN + BOOT_QUESTION + BOOT_WRITTEN + REBOOT);
        EXPECT_EQ(read_sector(disk.image, 0), mbr);
        EXPECT_EQ(read_sector(disk.image, d.start), boot);
        EXPECT_TRUE(fsck_clean(disk.volume));
        change_contents(disk, shell, 5000, true);
        EXPECT_EQ(run_program({"-t"}, env).out, CLEAN);

        // The scan reads the BIOS's tracks, which no file system changes;
        // KORVELT.COM on the x86 emulator reads a few hundred MB a minute.
        if (testing_com()) continue;
        run_tool_ok({"mdel", "-i", disk.volume.mtools_image(), "::/KORVELT.DAT"});
        flip_byte(disk.image, 0, 10);
        flip_byte(disk.image, d.start, 0x100);
        r = run_program({"-e"}, env, "yy");
        EXPECT_EQ(r.out, scan_out(disk.image, record_sector(disk, file)));
        EXPECT_EQ(r.err, SCAN_RESTORED);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_sector(disk.image, 0), mbr);
        EXPECT_EQ(read_sector(disk.image, d.start), boot);
        EXPECT_TRUE(fsck_clean(disk.volume));
    }
}

// Windows 98's own system files: IO.SYS of over 64 KiB and the text of
// MSDOS.SYS, recorded whole; a change to either is reported as theirs.
TEST(Dos7Fat32, AWindows98ImageReportsAChangeToMsdosSysOrIoSys) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    const std::vector<DiskFile> files = windows98_files();
    const SystemDisk disk = make_fat32_hard_disk(dir.file("hd.img"), 600 * MiB, 63, files);
    ASSERT_EQ(run_program({"-i"}, dos7(disk)).status, 0);
    const DiskFile& io = file_named(files, "IO.SYS");
    const DiskFile& msdos = file_named(files, "MSDOS.SYS");
    const struct {
        const DiskFile& file;
        size_t at;   // past 64 KiB in IO.SYS; "BootGUI=1" made "BootGUI=0" in MSDOS.SYS
    } changes[] = {{io, 200000}, {msdos, msdos.contents.find("BootGUI=1") + 8}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.file.name);
        change_contents(disk, c.file, c.at);
        const RunResult r = run_program({"-t"}, dos7(disk), " ");
        EXPECT_EQ(r.err, changes_found({"!! Contents of C:\\" + c.file.name + " have been modified!\n\a"}));
        EXPECT_EQ(r.status, 1);
        change_contents(disk, c.file, c.at, true);
        EXPECT_EQ(run_program({"-t"}, dos7(disk)).out, CLEAN);
    }

    // Sector 2, where Windows 98's boot code goes on, is not in the record:
    // korvelt-inspect shows it, and a change there is none the test sees.
    std::vector<uint8_t> stage(512, 0);
    const std::string text = "Invalid system disk";
    std::copy(text.begin(), text.end(), stage.begin() + 0x100);
    write_sector(disk.image, 63 + 2, stage);
    EXPECT_EQ(run_program({"-t"}, dos7(disk)).out, CLEAN);
    const RunResult machine = run_inspect({"machine"}, dos7(disk));
    EXPECT_NE(machine.out.find("boot record sector 1    FSInfo, word sum "), std::string::npos)
        << machine.out;
    EXPECT_NE(machine.out.find("; texts \"Invalid system disk\"; not in the checksum record\n"),
              std::string::npos)
        << machine.out;
    EXPECT_NE(machine.out.find("backup boot sector      sector 6 (BPB_BkBootSec), the same as sector 0\n"),
              std::string::npos)
        << machine.out;
}

}   // namespace
