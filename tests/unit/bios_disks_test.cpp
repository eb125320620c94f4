// SPDX-License-Identifier: MIT
// INT 13h over image files: the right bytes at the right cylinder, head and
// sector, the BIOS register packing, and the refusals with their status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "kit/faults.h"
#include "pc/bios/disk_service.h"
#include "pc/board/room_settings.h"
#include "pc/disk/geometry.h"
#include "pc/disk/open_disk.h"
#include "platform/bios.h"
#include "platform/memory.h"
#include "support/test_dirs.h"

namespace {

using pc::Chs;
using pc::ChsAddress;
using Bytes = std::vector<uint8_t>;

// Contents no two sectors share, so that a read from the wrong place shows.
Bytes stamp(uint64_t lba, uint8_t salt = 0) {
    Bytes s(512);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((lba * 0x9E3779B1u) >> (i % 29)) ^ uint8_t(i) ^ salt;
    return s;
}

void write_at(const std::string& path, uint64_t offset, const Bytes& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(offset)), ssize_t(data.size()));
    ::close(fd);
}

Bytes read_at(const std::string& path, uint64_t offset, size_t n) {
    Bytes out(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, out.data(), n, off_t(offset)), ssize_t(n));
    ::close(fd);
    return out;
}

// A sparse image file of that size.
std::string make_image(const test::TempDir& dir, const std::string& name, uint64_t bytes) {
    std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    ::close(fd);
    return path;
}

uint64_t offset_of(const Chs& g, const ChsAddress& a) {
    return ((uint64_t(a.cylinder) * g.heads + a.head) * g.sectors + a.sector - 1) * 512;
}

cpu_regs request(uint8_t function, uint8_t drive, ChsAddress a, uint8_t count, void* buffer) {
    cpu_regs r{};
    r.ax = reg_pair(function, count);
    r.cx = reg_pair(uint8_t(a.cylinder), uint8_t(((a.cylinder >> 2) & 0xC0) | a.sector));
    r.dx = reg_pair(uint8_t(a.head), drive);
    r.ptr = buffer;
    return r;
}

struct Result {
    uint8_t ah, al;
    bool carry;
};

Result call(pc::DiskService& disks, uint8_t function, uint8_t drive, ChsAddress a, uint8_t count,
            void* buffer) {
    cpu_regs r = request(function, drive, a, count, buffer);
    kit::faulty_request(
        r, [&disks](cpu_regs& request) { disks.int13(request); }, disks.geometry(drive));
    return {reg_hi(r.ax), reg_lo(r.ax), r.carry};
}

pc::DiskSetting disk(const std::string& path, std::optional<Chs> chs = std::nullopt,
                     std::optional<std::string> map = std::nullopt) {
    pc::DiskSetting s;
    s.path = path;
    s.chs = chs;
    s.map = map;
    return s;
}

// A master boot record with one partition ending at that head and sector.
Bytes mbr_ending_at(uint8_t end_head, uint8_t end_sector) {
    Bytes s(512, 0);
    uint8_t* e = s.data() + 0x1BE;
    e[0] = 0x80;
    e[4] = 0x06;
    e[5] = end_head;
    e[6] = end_sector;
    e[7] = 0x10;
    e[12] = 1;   // a partition of one sector: only its end is looked at
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

class BiosDisksTest : public ::testing::Test {
protected:
    void TearDown() override { kit::faults().clear(); }
    test::TempDir dir;
    pc::Config config;
    pc::DiskService disks;
};

struct GeometryCase {
    const char* what;
    bool floppy;
    uint64_t bytes;
    std::optional<Chs> setting;
    Bytes sector0;   // written first, when not empty
    Chs expect;      // what reads address
    uint8_t floppy_type;
    uint32_t kept_back = 0;   // cylinders that 08h does not report
};

TEST_F(BiosDisksTest, ReadsTheRightBytesAtEveryGeometryAndReportsIt) {
    const uint64_t k = 1024;
    const std::vector<GeometryCase> cases = {
        {"160K", true, 160 * k, {}, {}, {40, 1, 8}, 0x01},
        {"180K", true, 180 * k, {}, {}, {40, 1, 9}, 0x01},
        {"320K", true, 320 * k, {}, {}, {40, 2, 8}, 0x01},
        {"360K", true, 360 * k, {}, {}, {40, 2, 9}, 0x01},
        {"720K", true, 720 * k, {}, {}, {80, 2, 9}, 0x03},
        {"1.2M", true, 1200 * k, {}, {}, {80, 2, 15}, 0x02},
        {"1.44M", true, 1440 * k, {}, {}, {80, 2, 18}, 0x04},
        {"2.88M", true, 2880 * k, {}, {}, {80, 2, 36}, 0x06},
        {"setting", false, 1024 * 2 * 512, Chs{1024, 2, 1}, {}, {1024, 2, 1}, 0},
        {"setting smaller than the image", false, 40 * 4 * 17 * 512, Chs{30, 4, 17}, {}, {30, 4, 17}, 0},
        {"default, partial cylinder left out", false, 10 * 16 * 63 * 512 + 3000, {}, {}, {10, 16, 63}, 0, 1},
        {"from the partition table", false, 30 * 4 * 17 * 512, {}, mbr_ending_at(3, 17), {30, 4, 17}, 0, 1},
        {"largest, translated",
         false,
         1030ull * 255 * 63 * 512,
         {},
         mbr_ending_at(254, 0xFF),
         {1024, 255, 63},
         0,
         1},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = make_image(dir, "disk.img", c.bytes);
        if (!c.sector0.empty()) write_at(path, 0, c.sector0);
        const Chs& g = c.expect;
        const std::vector<ChsAddress> probes = {
            {0, 0, g.sectors},
            {g.cylinders / 2, g.heads - 1, 1},
            {g.cylinders - 1, g.heads - 1, g.sectors},
        };
        for (const ChsAddress& a : probes) write_at(path, offset_of(g, a), stamp(offset_of(g, a)));

        config = {};
        const uint8_t drive = c.floppy ? 0x00 : 0x80;
        if (c.floppy)
            config.floppies[0] = disk(path);
        else
            config.hard_disks[0] = disk(path, c.setting);
        ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

        cpu_regs r = request(BIOS_PARAMS, drive, {}, 0, nullptr);
        disks.int13(r);
        EXPECT_EQ(reg_hi(r.ax), 0);
        EXPECT_FALSE(r.carry);
        const uint32_t max_cyl = g.cylinders - c.kept_back - 1;
        EXPECT_EQ(reg_hi(r.cx), max_cyl & 0xFF);
        EXPECT_EQ(reg_lo(r.cx), ((max_cyl >> 2) & 0xC0) | g.sectors);
        EXPECT_EQ(reg_hi(r.dx), g.heads - 1);
        EXPECT_EQ(reg_lo(r.dx), 1);
        if (c.floppy) {
            EXPECT_EQ(reg_lo(r.bx), c.floppy_type);
        }

        for (const ChsAddress& a : probes) {
            Bytes buffer(512, 0xEE);
            Result res = call(disks, BIOS_READ, drive, a, 1, buffer.data());
            EXPECT_EQ(res.ah, 0);
            EXPECT_EQ(res.al, 1);
            EXPECT_FALSE(res.carry);
            EXPECT_EQ(buffer, stamp(offset_of(g, a))) << a.cylinder << "/" << a.head << "/" << a.sector;
        }
    }
}

// The disk is the very file its setting's check opened and claimed: one
// renamed over the name in between is not what the BIOS reads.
TEST_F(BiosDisksTest, TheDiskIsTheFileItsSettingChecked) {
    const std::string path = make_image(dir, "hd.img", 2048 * 512);
    const std::string other = make_image(dir, "other.img", 2048 * 512);
    write_at(path, 512, stamp(1));
    write_at(other, 512, stamp(1, 0x5A));
    std::string setting = "KORVELT_HD0=" + path;
    char* envp[] = {setting.data(), nullptr};
    ASSERT_EQ(pc::parse_config(envp, "korvelt", config), std::nullopt);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
    Bytes buffer(512);
    ASSERT_EQ(call(disks, BIOS_READ, 0x80, {0, 0, 2}, 1, buffer.data()).ah, 0);
    EXPECT_EQ(buffer, stamp(1));
}

TEST_F(BiosDisksTest, ReadsAndWritesRunOnOverHeadsAndCylinders) {
    const Chs g{4, 2, 3};
    std::string path = make_image(dir, "hd.img", 24 * 512);
    config.hard_disks[0] = disk(path, g);
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    Bytes written;
    for (uint32_t lba = 2; lba < 7; ++lba) {
        Bytes s = stamp(lba, 0x5A);
        written.insert(written.end(), s.begin(), s.end());
    }
    // cylinder 0, head 0, sector 3 is LBA 2; five sectors end on cylinder 1
    Result w = call(disks, BIOS_WRITE, 0x80, {0, 0, 3}, 5, written.data());
    EXPECT_EQ(w.ah, 0);
    EXPECT_EQ(w.al, 5);
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(read_at(path, 2 * 512, written.size()), written);

    Bytes back(written.size());
    Result r = call(disks, BIOS_READ, 0x80, {0, 0, 3}, 5, back.data());
    EXPECT_EQ(r.ah, 0);
    EXPECT_EQ(r.al, 5);
    EXPECT_EQ(back, written);

    cpu_regs reset = request(BIOS_RESET, 0x80, {}, 0, nullptr);
    disks.int13(reset);
    EXPECT_EQ(reg_hi(reset.ax), 0);
    EXPECT_FALSE(reset.carry);
}

TEST_F(BiosDisksTest, RefusesRequestsOutsideTheGeometryAndToAbsentDrives) {
    std::string hd = make_image(dir, "hd.img", 24 * 512);
    config.hard_disks[0] = disk(hd, Chs{4, 2, 3});
    config.floppies[0] = disk(make_image(dir, "fd.img", 360 * 1024));
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    struct Case {
        const char* what;
        uint8_t function, drive;
        ChsAddress at;
        uint8_t count, status;
    };
    const Case cases[] = {
        {"sector 0", BIOS_READ, 0x80, {0, 0, 0}, 1, BIOS_SECTOR_NOT_FOUND},
        {"sector beyond the track", BIOS_READ, 0x80, {0, 0, 4}, 1, BIOS_SECTOR_NOT_FOUND},
        {"head beyond the geometry", BIOS_READ, 0x80, {0, 2, 1}, 1, BIOS_SECTOR_NOT_FOUND},
        {"cylinder beyond the geometry", BIOS_WRITE, 0x80, {4, 0, 1}, 1, BIOS_SECTOR_NOT_FOUND},
        {"running past the last sector", BIOS_READ, 0x80, {3, 1, 3}, 2, BIOS_SECTOR_NOT_FOUND},
        {"floppy sector beyond the track", BIOS_READ, 0x00, {0, 0, 10}, 1, BIOS_SECTOR_NOT_FOUND},
        {"no sectors", BIOS_READ, 0x80, {0, 0, 1}, 0, BIOS_BAD_REQUEST},
        {"unknown function", 0x05, 0x80, {0, 0, 1}, 1, BIOS_BAD_REQUEST},
        {"second hard disk absent", BIOS_READ, 0x81, {0, 0, 1}, 1, BIOS_NOT_READY},
        {"second floppy absent", BIOS_READ, 0x01, {0, 0, 1}, 1, BIOS_NOT_READY},
        {"reset of an absent drive", BIOS_RESET, 0x81, {}, 0, BIOS_NOT_READY},
        {"parameters of an absent drive", BIOS_PARAMS, 0x82, {}, 0, BIOS_NOT_READY},
        {"no such drive number", BIOS_READ, 0x05, {0, 0, 1}, 1, BIOS_NOT_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buffer(1024, 0xEE);
        Result res = call(disks, c.function, c.drive, c.at, c.count, buffer.data());
        EXPECT_EQ(res.ah, c.status);
        EXPECT_TRUE(res.carry);
        if (c.function == BIOS_READ || c.function == BIOS_WRITE) {
            EXPECT_EQ(res.al, 0);
        }
        EXPECT_EQ(buffer, Bytes(1024, 0xEE));
    }
    EXPECT_EQ(read_at(hd, 0, 24 * 512), Bytes(24 * 512, 0));
}

// A disk address packet: count sectors from lba into or out of buffer.
Bytes packet(uint64_t lba, uint16_t count, void* buffer) {
    Bytes p(DAP_SIZE, 0);
    p[0] = DAP_SIZE;
    const uint32_t far = far_address(buffer);
    for (int i = 0; i < 2; ++i) p[DAP_COUNT + i] = uint8_t(count >> (8 * i));
    for (int i = 0; i < 4; ++i) p[DAP_BUFFER + i] = uint8_t(far >> (8 * i));
    for (int i = 0; i < 8; ++i) p[DAP_LBA + i] = uint8_t(lba >> (8 * i));
    return p;
}

uint16_t packet_count(const Bytes& p) { return uint16_t(p[DAP_COUNT] | p[DAP_COUNT + 1] << 8); }

// The extensions by sector number, with SeaBIOS's statuses for the same
// packets (geometry_oracle_test checks them against SeaBIOS itself): the
// whole disk, past the cylinders 02h reaches, and nothing past its end.
TEST_F(BiosDisksTest, ExtendedRequestsReachTheWholeDiskBySectorNumber) {
    const uint64_t sectors = 2 * 16 * 63 + 40;   // a partial cylinder past what CHS reaches
    std::string path = make_image(dir, "hd.img", sectors * 512);
    for (uint64_t lba : {uint64_t(0), uint64_t(1), uint64_t(2000), sectors - 2, sectors - 1})
        write_at(path, lba * 512, stamp(lba));
    config.hard_disks[0] = disk(path);
    config.floppies[0] = disk(make_image(dir, "fd.img", 1440 * 1024));
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    struct Case {
        const char* what;
        uint8_t function;
        uint64_t lba;
        uint16_t count;
        uint8_t status;
        uint16_t count_after;
    };
    const Case cases[] = {
        {"the first sectors", BIOS_EXT_READ, 0, 2, BIOS_OK, 2},
        {"beyond the cylinders 02h reaches", BIOS_EXT_READ, sectors - 2, 2, BIOS_OK, 2},
        {"no sectors", BIOS_EXT_READ, 5, 0, BIOS_OK, 0},
        {"64 KiB", BIOS_EXT_READ, 0, 128, BIOS_OK, 128},
        {"more than 64 KiB", BIOS_EXT_READ, 0, 129, BIOS_DMA_BOUNDARY, 0},
        {"running past the end", BIOS_EXT_READ, sectors - 1, 2, BIOS_BAD_TRACK, 1},
        {"past the end", BIOS_EXT_READ, sectors, 1, BIOS_BAD_REQUEST, 1},
        {"a number of more than 32 bits", BIOS_EXT_READ, 1ull << 32, 1, BIOS_BAD_REQUEST, 1},
        {"write past the end", BIOS_EXT_WRITE, sectors, 1, BIOS_BAD_REQUEST, 1},
        {"write running one sector past the end", BIOS_EXT_WRITE, sectors - 1, 2, BIOS_BAD_TRACK, 0},
        {"write running two sectors past the end", BIOS_EXT_WRITE, sectors - 1, 3, BIOS_BAD_TRACK, 2},
        {"verify running past the end", BIOS_EXT_VERIFY, sectors - 1, 2, BIOS_OK, 2},
        {"verify past the end", BIOS_EXT_VERIFY, sectors, 1, BIOS_BAD_REQUEST, 1},
        {"seek", BIOS_EXT_SEEK, 3, 1, BIOS_OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buffer(129 * 512, 0xEE);
        Bytes p = packet(c.lba, c.count, buffer.data());
        cpu_regs r{};
        r.ax = reg_pair(c.function, 0);
        r.dx = 0x80;
        r.ptr = p.data();
        disks.int13(r);
        EXPECT_EQ(reg_hi(r.ax), c.status);
        EXPECT_EQ(r.carry, c.status != BIOS_OK);
        EXPECT_EQ(packet_count(p), c.count_after);
        const bool read = c.function == BIOS_EXT_READ && (c.status == BIOS_OK || c.status == BIOS_BAD_TRACK);
        for (uint32_t i = 0; i < c.count && i < 129; ++i) {
            const Bytes got(buffer.begin() + 512 * i, buffer.begin() + 512 * (i + 1));
            const uint64_t lba = c.lba + i;
            const bool stamped = lba <= 1 || lba == 2000 || lba >= sectors - 2;
            const Bytes expect = !read || i >= c.count_after ? Bytes(512, 0xEE)
                                 : stamped                   ? stamp(lba)
                                                             : Bytes(512, 0);
            EXPECT_EQ(got, expect) << "sector " << lba;
        }
    }
    // The sector the write that ran past the end reached holds what it wrote.
    EXPECT_EQ(read_at(path, (sectors - 1) * 512, 512), Bytes(512, 0xEE));

    // A write by sector number lands there and reads back through 02h.
    Bytes data = stamp(2000, 0x44);
    Bytes p = packet(2000, 1, data.data());
    cpu_regs w{};
    w.ax = reg_pair(BIOS_EXT_WRITE, 0);
    w.dx = 0x80;
    w.ptr = p.data();
    disks.int13(w);
    EXPECT_EQ(reg_hi(w.ax), 0);
    EXPECT_EQ(read_at(path, 2000 * 512, 512), data);
    Bytes back(512);
    EXPECT_EQ(call(disks, BIOS_READ, 0x80, *pc::lba_to_chs(*disks.geometry(0x80), 2000), 1, back.data()).ah,
              0);
    EXPECT_EQ(back, data);
}

// 41h and the functions its answer promises, on a hard disk and a floppy,
// and 48h's table for a drive that is on no controller and no bus.
TEST_F(BiosDisksTest, TheExtensionsAreAHardDisksAsSeaBiosGivesThem) {
    const uint64_t sectors = 100 * 16 * 63;
    config.hard_disks[0] = disk(make_image(dir, "hd.img", sectors * 512));
    config.hard_disks[1] = disk(make_image(dir, "big.img", 16384ull * 16 * 63 * 512));
    config.floppies[0] = disk(make_image(dir, "fd.img", 1440 * 1024));
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    struct Case {
        const char* what;
        uint8_t function, al, drive;
        uint16_t bx;
        uint8_t ah;   // status, or 41h's version
        bool carry;
        uint16_t bx_after, cx_after;
    };
    const Case cases[] = {
        {"41h", BIOS_EXT_CHECK, 0, 0x80, EXT_CHECK_ASKED, 0x30, false, EXT_CHECK_ANSWER, 0x0007},
        {"41h on a floppy", BIOS_EXT_CHECK, 0, 0x00, EXT_CHECK_ASKED, BIOS_BAD_REQUEST, true, EXT_CHECK_ASKED,
         0x1234},
        {"lock", BIOS_EXT_LOCK, 0, 0x80, 0, BIOS_OK, false, 0, 0x1234},
        {"unlock", BIOS_EXT_LOCK, 1, 0x80, 0, BIOS_OK, false, 0, 0x1234},
        {"eject", BIOS_EXT_EJECT, 0, 0x80, 0, BIOS_NOT_REMOVABLE, true, 0, 0x1234},
        {"media changed", BIOS_EXT_MEDIA_CHANGED, 0, 0x80, 0, BIOS_OK, false, 0, 0x1234},
        {"48h on a floppy", BIOS_EXT_PARAMS, 0, 0x00, 0, BIOS_BAD_REQUEST, true, 0, 0x1234},
        {"42h on a floppy", BIOS_EXT_READ, 0, 0x00, 0, BIOS_BAD_REQUEST, true, 0, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes table(74, 0);
        table[0] = 74;
        cpu_regs r{};
        r.ax = reg_pair(c.function, c.al);
        r.bx = c.bx;
        r.cx = 0x1234;
        r.dx = c.drive;
        r.ptr = table.data();
        disks.int13(r);
        EXPECT_EQ(reg_hi(r.ax), c.ah);
        EXPECT_EQ(reg_lo(r.ax), c.al);
        EXPECT_EQ(r.carry, c.carry);
        EXPECT_EQ(r.bx, c.bx_after);
        EXPECT_EQ(r.cx, c.cx_after);
    }

    // 48h: 26 bytes filled in, whatever the buffer holds beyond them; a
    // buffer of fewer is refused; a disk past 16383 cylinders has no valid
    // geometry in it.
    auto parameters = [&](uint8_t drive, uint16_t size, Bytes& table) {
        table.assign(74, 0xEE);
        table[0] = uint8_t(size), table[1] = uint8_t(size >> 8);
        cpu_regs r{};
        r.ax = reg_pair(BIOS_EXT_PARAMS, 0);
        r.dx = drive;
        r.ptr = table.data();
        disks.int13(r);
        return reg_hi(r.ax);
    };
    auto le = [](std::initializer_list<std::pair<uint64_t, int>> fields) {
        Bytes out;
        for (auto [v, n] : fields)
            for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
        return out;
    };
    Bytes table;
    for (uint16_t size : {26, 30, 74}) {
        EXPECT_EQ(parameters(0x80, size, table), 0);
        EXPECT_EQ(Bytes(table.begin(), table.begin() + 26),
                  le({{26, 2}, {2, 2}, {100, 4}, {16, 4}, {63, 4}, {sectors, 8}, {512, 2}}));
        EXPECT_EQ(Bytes(table.begin() + 26, table.end()), Bytes(74 - 26, 0xEE));
    }
    EXPECT_EQ(parameters(0x81, 26, table), 0);
    EXPECT_EQ(Bytes(table.begin(), table.begin() + 26),
              le({{26, 2}, {0, 2}, {0x3FFF, 4}, {16, 4}, {63, 4}, {16384ull * 16 * 63, 8}, {512, 2}}));
    EXPECT_EQ(parameters(0x80, 25, table), BIOS_BAD_REQUEST);
    EXPECT_EQ(table[0], 25);
}

TEST_F(BiosDisksTest, SectorsOutsideRescuedAreasReadAsBad) {
    std::string path = make_image(dir, "rescued.img", 24 * 512);
    for (uint32_t lba = 0; lba < 24; ++lba) write_at(path, lba * 512, stamp(lba));
    // Sector 10 was never read; the finished area after it ends inside sector 20.
    std::string map = dir.file("rescued.map");
    write_at(map, 0, [] {
        std::string t =
            "# Mapfile. Created by GNU ddrescue version 1.27\n"
            "# current_pos  current_status  current_pass\n"
            "0x2800     -               1\n"
            "#      pos        size  status\n"
            "0x00000000  0x00001400  +\n"
            "0x00001400  0x00000200  -\n"
            "0x00001600  0x00001300  +\n"
            "0x00002900  0x00000700  ?\n";
        return Bytes(t.begin(), t.end());
    }());
    config.hard_disks[0] = disk(path, Chs{4, 2, 3}, map);
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    auto read = [&](uint32_t lba, uint8_t count, Bytes& buffer) {
        auto a = pc::lba_to_chs(Chs{4, 2, 3}, lba);
        return call(disks, BIOS_READ, 0x80, *a, count, buffer.data());
    };
    Bytes one(512), two(1024, 0xEE);
    EXPECT_EQ(read(9, 1, one).ah, 0);
    EXPECT_EQ(one, stamp(9));
    Result both = read(9, 2, two);
    EXPECT_EQ(both.ah, BIOS_BAD_SECTOR);
    EXPECT_EQ(both.al, 0);
    EXPECT_TRUE(both.carry);
    EXPECT_EQ(two, Bytes(1024, 0xEE));   // the good sector is not handed out either
    EXPECT_EQ(read(10, 1, one).ah, BIOS_BAD_SECTOR);
    EXPECT_EQ(read(11, 1, one).ah, 0);
    EXPECT_EQ(read(19, 1, one).ah, 0);
    EXPECT_EQ(read(20, 1, one).ah, BIOS_BAD_SECTOR);

    // The map does not stop writes, and still marks the sector afterwards.
    Bytes fresh = stamp(10, 0x33);
    EXPECT_EQ(call(disks, BIOS_WRITE, 0x80, *pc::lba_to_chs(Chs{4, 2, 3}, 10), 1, fresh.data()).ah, 0);
    EXPECT_EQ(read_at(path, 10 * 512, 512), fresh);
    EXPECT_EQ(read(10, 1, one).ah, BIOS_BAD_SECTOR);
}

TEST_F(BiosDisksTest, WritesToAReadOnlyImageAreWriteProtected) {
    std::string path = make_image(dir, "fd.img", 720 * 1024);
    write_at(path, 0, stamp(0));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    config.floppies[0] = disk(path);
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);

    Bytes data = stamp(0, 0x77);
    Result w = call(disks, BIOS_WRITE, 0x00, {0, 0, 1}, 1, data.data());
    EXPECT_EQ(w.ah, BIOS_WRITE_PROTECTED);
    EXPECT_EQ(w.al, 0);
    EXPECT_TRUE(w.carry);
    EXPECT_EQ(read_at(path, 0, 512), stamp(0));
    Bytes back(512);
    EXPECT_EQ(call(disks, BIOS_READ, 0x00, {0, 0, 1}, 1, back.data()).ah, 0);
    EXPECT_EQ(back, stamp(0));
}

// The last 512 bytes of a fixed VHD, big-endian fields.
Bytes vhd_footer(const Chs& g, uint32_t disk_type, const char* creator = "\0\0\0\0",
                 uint64_t current_size = 0) {
    Bytes f(512, 0);
    std::memcpy(f.data(), "conectix", 8);
    std::memcpy(f.data() + 0x1C, creator, 4);
    for (int i = 0; i < 8; ++i) f[0x30 + i] = uint8_t(current_size >> (56 - 8 * i));
    f[0x38] = uint8_t(g.cylinders >> 8);
    f[0x39] = uint8_t(g.cylinders);
    f[0x3A] = uint8_t(g.heads);
    f[0x3B] = uint8_t(g.sectors);
    f[0x3F] = uint8_t(disk_type);
    return f;
}

TEST_F(BiosDisksTest, AFixedVhdReadsLikeTheRawImage) {
    const Chs g{20, 4, 17};
    const uint64_t bytes = uint64_t(pc::total_sectors(g)) * 512;
    std::string raw = make_image(dir, "disk.img", bytes);
    std::string vhd = make_image(dir, "disk.vhd", bytes);
    for (uint32_t lba = 0; lba < pc::total_sectors(g); ++lba) {
        write_at(raw, lba * 512, stamp(lba));
        write_at(vhd, lba * 512, stamp(lba));
    }
    write_at(vhd, bytes, vhd_footer(g, 2));
    config.hard_disks[0] = disk(raw, g);
    config.hard_disks[1] = disk(vhd);
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
    ASSERT_TRUE(disks.geometry(0x81));
    EXPECT_EQ(disks.geometry(0x81)->cylinders, 20u);
    EXPECT_EQ(disks.geometry(0x81)->heads, 4u);
    EXPECT_EQ(disks.geometry(0x81)->sectors, 17u);

    cpu_regs p0 = request(BIOS_PARAMS, 0x80, {}, 0, nullptr), p1 = request(BIOS_PARAMS, 0x81, {}, 0, nullptr);
    disks.int13(p0);
    disks.int13(p1);
    // The footer's geometry is the drive's own: 08h keeps its last cylinder
    // back, which a setting would not, and 02h still reaches it.
    EXPECT_EQ(p0.cx, reg_pair(19, 17));
    EXPECT_EQ(p1.cx, reg_pair(18, 17));
    EXPECT_EQ(p0.dx, p1.dx);
    EXPECT_EQ(reg_lo(p0.dx), 2);

    for (uint32_t c = 0; c < g.cylinders; ++c) {
        for (uint32_t h = 0; h < g.heads; ++h) {
            Bytes from_raw(17 * 512), from_vhd(17 * 512);
            EXPECT_EQ(call(disks, BIOS_READ, 0x80, {c, h, 1}, 17, from_raw.data()).ah, 0);
            EXPECT_EQ(call(disks, BIOS_READ, 0x81, {c, h, 1}, 17, from_vhd.data()).ah, 0);
            EXPECT_EQ(from_raw, from_vhd) << c << "/" << h;
        }
    }
    // The footer is no sector: writing the last one leaves it alone.
    Bytes last = stamp(0, 0x99);
    EXPECT_EQ(call(disks, BIOS_WRITE, 0x81, {19, 3, 17}, 1, last.data()).ah, 0);
    EXPECT_EQ(read_at(vhd, bytes - 512, 512), last);
    EXPECT_EQ(read_at(vhd, bytes, 512), vhd_footer(g, 2));
}

// As large as QEMU makes it: the footer's geometry, or the current size
// where the creator sizes disks by that; never reaching into the footer.
TEST_F(BiosDisksTest, AFixedVhdIsAsLargeAsQemuMakesIt) {
    struct Case {
        const char* what;
        const char* creator;
        Chs footer;
        uint64_t current_sectors, data_sectors, expect;
    };
    const Case cases[] = {
        {"by the geometry", "vpc ", {20, 4, 17}, 1400, 1400, 1360},
        {"by the current size", "win ", {20, 4, 17}, 1400, 1400, 1400},
        {"qemu-img -o force_size", "qem2", {65535, 16, 255}, 1400, 1400, 1400},
        {"geometry of the largest disks", "vpc ", {65535, 16, 255}, 1400, 1400, 1400},
        {"never into the footer", "vpc ", {30, 4, 17}, 2040, 1360, 1360},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string vhd = make_image(dir, "disk.vhd", c.data_sectors * 512);
        write_at(vhd, c.data_sectors * 512, vhd_footer(c.footer, 2, c.creator, c.current_sectors * 512));
        std::string error;
        auto image = pc::open_disk(vhd, {}, error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->size(), c.expect * 512);
    }
}

TEST_F(BiosDisksTest, InjectedFaultsFailTheRequestsTheyName) {
    std::string path = make_image(dir, "hd.img", 24 * 512);
    config.hard_disks[0] = disk(path, Chs{4, 2, 3});
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
    ASSERT_EQ(kit::faults().parse("read:80:2@5:10;write:80:1:CC:always"), std::nullopt);

    Bytes buffer(3 * 512);
    EXPECT_EQ(call(disks, BIOS_READ, 0x80, {0, 0, 1}, 3, buffer.data()).ah, 0);   // LBA 0-2, not counted
    EXPECT_EQ(call(disks, BIOS_READ, 0x80, {0, 1, 1}, 3, buffer.data()).ah, 0);   // LBA 3-5, the 1st
    Result second = call(disks, BIOS_READ, 0x80, {0, 1, 3}, 1, buffer.data());    // LBA 5, the 2nd
    EXPECT_EQ(second.ah, BIOS_BAD_SECTOR);
    EXPECT_EQ(second.al, 0);
    EXPECT_TRUE(second.carry);
    EXPECT_EQ(call(disks, BIOS_READ, 0x80, {0, 1, 3}, 1, buffer.data()).ah, 0);   // once only

    Bytes data = stamp(1);
    for (int i = 0; i < 2; ++i) {
        Result w = call(disks, BIOS_WRITE, 0x80, {0, 0, 1}, 1, data.data());
        EXPECT_EQ(w.ah, 0xCC);
        EXPECT_TRUE(w.carry);
    }
    EXPECT_EQ(read_at(path, 0, 512), Bytes(512, 0));
}

TEST_F(BiosDisksTest, KillAfterWriteStopsTheProcessRightAfterThatWrite) {
    std::string path = make_image(dir, "hd.img", 24 * 512);
    config.hard_disks[0] = disk(path, Chs{4, 2, 3});
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kit::faults().kill_after_write(2);
        Bytes first = stamp(0), second = stamp(1);
        call(disks, BIOS_WRITE, 0x80, {0, 0, 1}, 1, first.data());
        call(disks, BIOS_WRITE, 0x80, {9, 0, 1}, 1, second.data());   // refused: not counted
        call(disks, BIOS_WRITE, 0x80, {0, 0, 2}, 1, second.data());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_at(path, 0, 512), stamp(0));
    EXPECT_EQ(read_at(path, 512, 512), stamp(1));
}

TEST_F(BiosDisksTest, BadSettingsNameTheirVariable) {
    std::string hd = make_image(dir, "hd.img", 2048 * 512);
    std::string small = make_image(dir, "small.img", 1000);
    std::string odd = make_image(dir, "odd.img", 1000000);
    std::string dynamic = make_image(dir, "dynamic.vhd", 2048 * 512);
    write_at(dynamic, 2047 * 512, vhd_footer(Chs{4, 16, 32}, 3));
    std::string bad_map = dir.file("bad.map");
    write_at(bad_map, 0, Bytes{'0', ' ', '?', '\n', '0', ' ', 'z', 'z', ' ', '+', '\n'});
    std::string missing = dir.file("missing.img");

    struct Case {
        const char* what;
        std::function<void(pc::Config&)> set;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"missing image", [&](pc::Config& c) { c.hard_disks[0] = disk(missing); },
         "KORVELT_HD0: cannot open '" + missing + "': No such file or directory"},
        {"no floppy size", [&](pc::Config& c) { c.floppies[0] = disk(odd); },
         "KORVELT_FD0: 1000000 bytes is no floppy format"},
        {"cylinders out of range",
         [&](pc::Config& c) {
             c.hard_disks[0] = disk(hd, Chs{2000, 16, 63});
         },
         "KORVELT_HD0_CHS: cylinders must be 1 to 1024, not 2000"},
        {"sectors out of range",
         [&](pc::Config& c) {
             c.hard_disks[0] = disk(hd, Chs{2, 16, 64});
         },
         "KORVELT_HD0_CHS: sectors must be 1 to 63, not 64"},
        {"geometry larger than the image",
         [&](pc::Config& c) {
             c.hard_disks[0] = disk(hd, Chs{10, 16, 63});
         },
         "KORVELT_HD0_CHS: 10,16,63 needs 10080 sectors, the image holds 2048"},
        {"not one cylinder", [&](pc::Config& c) { c.hard_disks[0] = disk(small); },
         "KORVELT_HD0: 1000 bytes do not hold one whole cylinder"},
        {"dynamic VHD footer without its copy at the start",
         [&](pc::Config& c) { c.hard_disks[0] = disk(dynamic); },
         "KORVELT_HD0: cannot open '" + dynamic +
             "': a VHD footer of disk type 3 without the copy of it that begins a dynamic VHD"},
        {"malformed mapfile", [&](pc::Config& c) { c.hard_disks[0] = disk(hd, {}, bad_map); },
         "KORVELT_HD0_MAP: '" + bad_map + "' line 2: 'zz' is not a size"},
        {"missing mapfile",
         [&](pc::Config& c) { c.floppies[0] = disk(make_image(dir, "fd.img", 368640), {}, missing); },
         "KORVELT_FD0_MAP: cannot open '" + missing + "': No such file or directory"},
        {"second hard disk alone", [&](pc::Config& c) { c.hard_disks[1] = disk(hd); },
         "KORVELT_HD1: needs KORVELT_HD0"},
        {"third hard disk after a gap",
         [&](pc::Config& c) { c.hard_disks[0] = disk(hd), c.hard_disks[2] = disk(hd); },
         "KORVELT_HD2: needs KORVELT_HD1"},
        {"second floppy alone",
         [&](pc::Config& c) { c.floppies[1] = disk(make_image(dir, "fd.img", 368640)); },
         "KORVELT_FD1: needs KORVELT_FD0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pc::Config cfg;
        c.set(cfg);
        pc::DiskService fresh;
        EXPECT_EQ(fresh.attach(pc::bios_settings(cfg)), c.line);
        EXPECT_FALSE(fresh.geometry(0x80));
    }
}

}   // namespace
