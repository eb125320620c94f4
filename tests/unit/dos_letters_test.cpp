// SPDX-License-Identifier: MIT
// Drive letters as MS-DOS gives them, on machines built from real images,
// and the settings that cannot be built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "bootread/bootread.h"
#include "frame/state.h"
#include "ops/boot_place.h"
#include "pc/board/machine.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

constexpr unsigned HEADS = 16, sectors = 63, cylinders = 40;

class DosLetters : public ::testing::Test {
protected:
    ~DosLetters() override { pc::reset_machine(); }

    void add_hard_disk(size_t n, const std::string& path) {
        hd_paths[n] = path;
        config.hard_disks[n] = pc::DiskSetting{path, std::nullopt, pc::Chs{cylinders, HEADS, sectors}};
    }

    // A disk of `cylinders` x 16 x 63 with these partitions (sfdisk lines
    // "pN : start=..., size=..., type=..."), each formatted with its label.
    void make_disk(size_t n, const std::string& partitions,
                   const std::vector<std::pair<uint64_t, std::string>>& volumes) {
        std::string path = dir.file("hd" + std::to_string(n) + ".img");
        test::make_partitioned_disk(path, cylinders, HEADS, sectors, "label: dos\n" + partitions);
        for (const auto& [start, label] : volumes) test::format_at({path, start}, 4032, {"-n", label});
        add_hard_disk(n, path);
    }

    std::optional<std::string> boot() { return pc::boot_machine(config); }

    // The volume label the DOS search finds on a drive, "-" for no drive.
    static std::string label_of(char letter) {
        char check[128];
        if (dos_truename((std::string(1, letter) + ":\\").c_str(), check) != 0) return "-";
        uint8_t find[FIND_BUFFER_SIZE] = {};
        dos_set_dta(find);
        if (dos_find_first((std::string(1, letter) + ":\\*.*").c_str(), ATTR_VOLUME) != 0) return "";
        return reinterpret_cast<const char*>(find + FIND_NAME);
    }

    static std::string labels(const std::string& letters) {
        std::string out;
        for (char c : letters) out += std::string(out.empty() ? "" : " ") + c + "=" + label_of(c);
        return out;
    }

    // The repair's own reading of the partition tables puts each letter's
    // boot record where DOS reads it, and no other letter there. With
    // `restored_mbr`, the letters of disk 0, whose table then comes from
    // the record instead.
    static void expect_boot_places(const std::string& letters, const uint8_t* restored_mbr = nullptr) {
        static uint8_t buffer[WORK_BUF_SIZE];
        for (char letter : letters) {
            logic_reset();
            running_dos = dos_version();
            work_buf = far_block(buffer);
            put16(current_rec.drive, uint16_t(letter - 'A'));
            capture_boot_record();
            stored_rec = current_rec;
            if (restored_mbr && stored_rec.bios_drive != 0x80) continue;
            if (restored_mbr) memcpy(stored_rec.mbr, restored_mbr, sizeof stored_rec.mbr);
            for (char other : letters) {
                put16(stored_rec.drive, uint16_t(other - 'A'));
                EXPECT_EQ(boot_record_in_place(restored_mbr != nullptr), other == letter)
                    << "boot record of " << letter << ": as " << other;
            }
        }
        logic_reset();
    }

    test::TempDir dir;
    pc::Config config;
    std::array<std::string, 4> hd_paths;
};

TEST_F(DosLetters, TwoDisksAndTwoFloppiesInMsDosOrder) {
    REQUIRE_TOOLS("sfdisk", "mkfs.fat");
    test::make_floppy(dir.file("a.img"), "1440", {"-n", "FLOPPYA"});
    test::make_floppy(dir.file("b.img"), "720", {"-n", "FLOPPYB"});
    config.floppies[0] = pc::DiskSetting{dir.file("a.img"), {}, {}};
    config.floppies[1] = pc::DiskSetting{dir.file("b.img"), {}, {}};
    // Disk 0: the extended partition first in the table, its primary second.
    make_disk(0,
              "p1 : start=8064, size=20160, type=5\n"
              "p2 : start=63, size=4032, type=6\n"
              "p5 : start=8127, size=4032, type=6\n"
              "p6 : start=12222, size=4032, type=6\n",
              {{63, "D0P1"}, {8127, "D0L1"}, {12222, "D0L2"}});
    // Disk 1: two primaries, the second one active; then the extended one.
    make_disk(1,
              "p1 : start=63, size=4032, type=1\n"
              "p2 : start=4095, size=4032, type=6, bootable\n"
              "p3 : start=8127, size=20160, type=f\n"
              "p5 : start=8190, size=4032, type=6\n"
              "p6 : start=12285, size=4032, type=6\n",
              {{63, "D1P1"}, {4095, "D1P2"}, {8190, "D1L1"}, {12285, "D1L2"}});
    ASSERT_EQ(boot(), std::nullopt);
    EXPECT_EQ(labels("ABCDEFGHIJ"),
              "A=FLOPPYA B=FLOPPYB C=D0P1 D=D1P1 E=D0L1 F=D0L2 G=D1L1 H=D1L2 I=D1P2 J=-");
    EXPECT_EQ(dos_boot_drive(), 3);   // C:, 1 = A:
    EXPECT_EQ(dos_get_drive(), 2);
    expect_boot_places("ABCDEFGHI");

    // Disk 0's table lost: its letters are found only in the table a repair
    // has just written back from the record.
    std::vector<uint8_t> disk0 = test::read_bytes(hd_paths[0]);
    const std::vector<uint8_t> mbr(disk0.begin(), disk0.begin() + 512);
    std::fill(disk0.begin(), disk0.begin() + 512, 0);
    test::write_bytes(hd_paths[0], disk0);
    expect_boot_places("ABCDEFGHI", mbr.data());
    logic_reset();
    static uint8_t buffer[WORK_BUF_SIZE];
    work_buf = far_block(buffer);
    stored_rec.bios_drive = 0x80;
    stored_rec.bios_head = 1;
    stored_rec.bios_sect = 1;
    put16(stored_rec.drive, 'C' - 'A');
    EXPECT_EQ(boot_record_in_place(0), 0);
    logic_reset();
}

// The first sector of the volume on `letter`, by INT 21h 7305h where the
// DOS has it, else by INT 25h; with INT 25h's carry and AX.
struct SectorZero {
    std::string mark;   // the name written there, "-" when unread
    bool refused = false;
    uint16_t ax = 0;
};
SectorZero sector_zero(char letter, bool extended) {
    static uint8_t sector[SECTOR_SIZE];
    static abs_packet_t packet;
    memset(sector, 0, sizeof sector);
    packet = abs_packet_t{};
    put16(packet.count, 1);
    put32(packet.buffer, far_address(sector));
    cpu_regs r{};
    r.ax = uint8_t(letter - 'A');
    r.cx = ABS_PACKET_FORM;
    r.ptr = &packet;
    cpu_int(INT_ABS_READ, r);
    SectorZero out{"-", r.carry, r.ax};
    if (extended) {
        r = cpu_regs{};
        r.ax = reg_pair(DOS_FAT32, DOS_FAT32_ABSOLUTE);
        r.cx = ABS_PACKET_FORM;
        r.dx = uint8_t(letter - 'A' + 1);
        r.si = ABSOLUTE_READ;
        r.ptr = &packet;
        cpu_int(INT_DOS, r);
    }
    if (!r.carry) out.mark = reinterpret_cast<const char*>(sector);
    return out;
}

// A partition's first sector holding its name, as the test's mark.
void mark_sector(std::vector<uint8_t>& disk, uint64_t lba, const std::string& name) {
    memcpy(&disk[lba * 512], name.c_str(), name.size() + 1);
}

// FAT32 partitions (0Bh, 0Ch) get letters from DOS 7.10 on, in MS-DOS's
// order beside the others, and INT 25h refuses them as MS-DOS 7.10 does;
// under 6.22 they have none and nothing else moves.
TEST_F(DosLetters, Fat32PartitionsGetLettersFromDos710InMsDosOrder) {
    REQUIRE_TOOLS("sfdisk");
    make_disk(0,
              "p1 : start=63, size=4032, type=b\n"
              "p2 : start=8064, size=20160, type=f\n"
              "p3 : start=4095, size=3969, type=e\n"
              "p5 : start=8127, size=4032, type=c\n"
              "p6 : start=12222, size=4032, type=6\n",
              {});
    make_disk(1, "p1 : start=63, size=4032, type=c\n", {});
    for (size_t n : {0, 1}) {
        std::vector<uint8_t> disk = test::read_bytes(hd_paths[n]);
        if (n == 0) {
            for (auto [lba, name] : {std::pair<uint64_t, const char*>{63, "D0P1 FAT32"},
                                     {4095, "D0P3 FAT16 LBA"},
                                     {8127, "D0L1 FAT32 LBA"},
                                     {12222, "D0L2 FAT16"}})
                mark_sector(disk, lba, name);
        } else {
            mark_sector(disk, 63, "D1P1 FAT32 LBA");
        }
        test::write_bytes(hd_paths[n], disk);
    }
    struct Case {
        uint8_t major, minor;
        std::vector<std::pair<char, std::string>> letters;
        std::string refused;   // the letters INT 25h refuses with 0207h
    } cases[] = {
        {6, 22, {{'C', "D0P3 FAT16 LBA"}, {'D', "D0L2 FAT16"}, {'E', "-"}}, ""},
        {7,
         10,
         {{'C', "D0P1 FAT32"},
          {'D', "D1P1 FAT32 LBA"},
          {'E', "D0L1 FAT32 LBA"},
          {'F', "D0L2 FAT16"},
          {'G', "D0P3 FAT16 LBA"},
          {'H', "-"}},
         "CDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        pc::reset_machine();
        config.dos_major = c.major;
        config.dos_minor = c.minor;
        ASSERT_EQ(boot(), std::nullopt);
        for (const auto& [letter, mark] : c.letters) {
            const SectorZero s = sector_zero(letter, c.major >= 7);
            EXPECT_EQ(s.mark, mark) << letter;
            const bool refused = c.refused.find(letter) != std::string::npos;
            if (mark != "-") {
                EXPECT_EQ(s.refused, refused) << letter;
            }
            if (refused) {
                EXPECT_EQ(s.ax, 0x0207) << letter;
            }
        }
        // The repair finds each letter's volume where DOS read it.
        expect_boot_places(c.major >= 7 ? "CDEFG" : "CD");
    }
}

TEST_F(DosLetters, DiskWithoutPartitionTableIsOneVolume) {
    REQUIRE_TOOLS("mkfs.fat");
    std::string path = dir.file("flat.img");
    test::make_blank(path, uint64_t(cylinders) * HEADS * sectors * 512);
    test::format_at({path, 0}, 8064, {"-n", "FLAT"});
    add_hard_disk(0, path);
    ASSERT_EQ(boot(), std::nullopt);
    EXPECT_EQ(labels("ACD"), "A=- C=FLAT D=-");
    expect_boot_places("C");
}

// Disk 0 holds one primary and an extended partition whose records link
// 8064 -> 12222 -> 8065 -> 12222: each logical drive gets one letter, and
// the chain ends where it comes round again.
TEST_F(DosLetters, LoopingChainOfExtendedRecordsEnds) {
    std::string path = dir.file("loop.img");
    std::vector<uint8_t> disk(size_t(cylinders) * HEADS * sectors * 512, 0);
    auto entry = [&disk](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
        uint8_t* e = &disk[sector * 512 + 0x1BE + slot * 16];
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = uint8_t(start >> (8 * i));
            e[12 + i] = uint8_t(size >> (8 * i));
        }
        disk[sector * 512 + 510] = 0x55;
        disk[sector * 512 + 511] = 0xAA;
    };
    entry(0, 0, 0x06, 63, 4032);
    entry(0, 1, 0x05, 8064, 20160);
    entry(8064, 0, 0x06, 63, 4032);
    entry(8064, 1, 0x05, 4158, 4095);
    entry(12222, 0, 0x06, 63, 4032);
    entry(12222, 1, 0x05, 1, 4095);
    entry(8065, 0, 0x06, 63, 100);
    entry(8065, 1, 0x05, 4158, 4095);
    test::write_bytes(path, disk);
    add_hard_disk(0, path);
    ASSERT_EQ(boot(), std::nullopt);
    char out[128];
    for (char letter : std::string("CDEF"))
        EXPECT_EQ(dos_truename((std::string(1, letter) + ":X").c_str(), out), 0) << letter;
    EXPECT_NE(dos_truename("G:X", out), 0);
    expect_boot_places("CDEF");
}

// Z: is the program's directory, read-only: its files say so, and none is
// made there.
TEST_F(DosLetters, DriveZIsReadOnly) {
    test::write_bytes(dir.file("KORVELT"), test::to_bytes("program"));
    config.exe_dir = dir.path();
    ASSERT_EQ(boot(), std::nullopt);
    uint8_t find[FIND_BUFFER_SIZE] = {};
    dos_set_dta(find);
    ASSERT_EQ(dos_find_first("Z:\\KORVELT", 0x27), 0);
    EXPECT_EQ(find[FIND_ATTRIB], ATTR_ARCHIVE | ATTR_READ_ONLY);
    EXPECT_EQ(dos_create("Z:\\NEW.DAT"), -1);
}

TEST_F(DosLetters, BootAndCurrentDriveFollowTheSettings) {
    REQUIRE_TOOLS("mkfs.fat");
    test::make_floppy(dir.file("a.img"), "360");
    config.floppies[0] = pc::DiskSetting{dir.file("a.img"), {}, {}};
    config.host_drives['H'] = dir.path();
    config.exe_dir = dir.path();
    config.cwd = "h:\\games/old";
    config.dos_major = 3;
    config.dos_minor = 30;
    ASSERT_EQ(boot(), std::nullopt);
    // No hard disk: the floppy boots, and COMSPEC names it.
    EXPECT_EQ(dos_boot_drive(), 1);
    EXPECT_STREQ(dos_getenv("COMSPEC"), "A:\\COMMAND.COM");
    EXPECT_EQ(dos_getenv("PATH"), nullptr);
    EXPECT_EQ(dos_version(), 3 | 30 << 8);
    EXPECT_EQ(dos_get_drive(), 'H' - 'A');
    char out[128];
    ASSERT_EQ(dos_truename("x.dat", out), 0);
    EXPECT_STREQ(out, "H:\\GAMES\\OLD\\X.DAT");
    // Each drive keeps its own directory.
    ASSERT_EQ(dos_truename("a:x.dat", out), 0);
    EXPECT_STREQ(out, "A:\\X.DAT");
    ASSERT_EQ(dos_truename("z:korvelt", out), 0);
    dos_set_drive(25);
    EXPECT_EQ(dos_get_drive(), 25);
    dos_set_drive(16);   // no Q:
    EXPECT_EQ(dos_get_drive(), 25);
    pc::reset_machine();

    config.boot_drive = 'Z';
    config.comspec = "Z:\\SHELL.COM";
    config.cwd.reset();
    ASSERT_EQ(boot(), std::nullopt);
    EXPECT_EQ(dos_boot_drive(), 26);
    EXPECT_EQ(dos_get_drive(), 25);
    EXPECT_STREQ(dos_getenv("COMSPEC"), "Z:\\SHELL.COM");
}

TEST_F(DosLetters, SettingsThatCannotBeBuilt) {
    REQUIRE_TOOLS("sfdisk", "mkfs.fat");
    make_disk(0, "p1 : start=63, size=4032, type=6\np2 : start=4095, size=4032, type=4\n",
              {{63, "ONE"}, {4095, "TWO"}});
    test::make_floppy(dir.file("ram.img"), "1440");
    const std::string missing = dir.file("missing");
    struct Case {
        std::function<void(pc::Config&)> set;
        std::string line;
    } cases[] = {
        {[](pc::Config& c) { c.host_drives['D'] = "/"; },
         "KORVELT_DRIVE_D: two devices on one letter D: (KORVELT_HD0 too)"},
        {[&](pc::Config& c) { c.ram_drives['C'] = dir.file("ram.img"); },
         "KORVELT_RAMDRIVE_C: two devices on one letter C: (KORVELT_HD0 too)"},
        {[&](pc::Config& c) { c.host_drives['E'] = missing; },
         "KORVELT_DRIVE_E: cannot open '" + missing + "': No such file or directory"},
        {[](pc::Config& c) { c.boot_drive = 'Q'; }, "KORVELT_BOOT: there is no drive Q:"},
        {[](pc::Config& c) { c.cwd = "Q:\\GAMES"; }, "KORVELT_CWD: there is no drive Q:"},
        {[](pc::Config& c) { c.cwd = "C:\\A+B"; }, "KORVELT_CWD: 'C:\\A+B' is not a valid directory name"},
    };
    for (const auto& c : cases) {
        pc::Config bad = config;
        c.set(bad);
        auto line = pc::boot_machine(bad);
        EXPECT_EQ(line.value_or("(booted)"), c.line);
        pc::reset_machine();
    }
    // RAM and host drives on free letters are fine, and keep them.
    config.ram_drives['R'] = dir.file("ram.img");
    config.host_drives['E'] = dir.path();
    ASSERT_EQ(boot(), std::nullopt);
    EXPECT_EQ(labels("CDER"), "C=ONE D=TWO E= R=");
}

}   // namespace
