// SPDX-License-Identifier: MIT
// The absolute read (INT 25h) and the block driver under it: every sector
// of a BIOS disk reaches the disk as an INT 13h request through slot 13h,
// with the registers MS-DOS's driver passes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/faults.h"
#include "pc/board/machine.h"
#include "pc/disk/geometry.h"
#include "pc/dos/block_driver.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "record/check_record.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

struct Request {
    uint8_t ah, al;
    uint16_t cx, dx;
    // A request by sector number: its packet's first sector and count.
    uint32_t lba = 0;
    uint16_t count = 0;
    bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Request& r) {
    char text[80];
    snprintf(text, sizeof text, "{AH %02X AL %02X CX %04X DX %04X LBA %u x %u}", r.ah, r.al, r.cx, r.dx,
             r.lba, r.count);
    return os << text;
}

// Slot 13h handler of the tests: records every request, then passes it to
// the handler it replaced.
std::vector<Request> seen;
int_vector previous;

void recorder(cpu_regs& r) {
    Request q{reg_hi(r.ax), reg_lo(r.ax), r.cx, r.dx};
    if ((q.ah == BIOS_EXT_READ || q.ah == BIOS_EXT_WRITE) && r.ptr) {
        const uint8_t* p = static_cast<const uint8_t*>(r.ptr);
        q.lba = get32(p + DAP_LBA);
        q.count = get16(p + DAP_COUNT);
    }
    seen.push_back(q);
    previous.fn(r);
}

void hook() {
    seen.clear();
    previous = pc::ivt().get(INT_DISK);
    pc::ivt().set(INT_DISK, {recorder, "recorder"});
}

Request read_req(uint8_t count, uint16_t cx, uint16_t dx) { return {0x02, count, cx, dx}; }
Request reset_req(uint8_t drive) { return {0x00, 0x00, 0x0000, drive}; }
Request by_number(uint8_t ah, uint32_t lba, uint16_t count, uint8_t drive = 0x80) {
    return {ah, 0, 0, drive, lba, count};
}

// A BIOS of the tests' own: a disk in memory with a fixed geometry, whose
// next requests fail with the statuses queued in `fail_with`.
struct FakeBios {
    pc::Chs geometry;   // the disk's layout
    pc::Chs reported;   // what 08h says
    std::vector<uint8_t> disk;
    std::vector<uint8_t> fail_with;
};
FakeBios fake;

void fake_bios(cpu_regs& r) {
    uint8_t fn = reg_hi(r.ax);
    r.carry = false;
    if (fn == 0x00) {
        r.ax = 0;
        return;
    }
    if (fn == 0x08) {
        uint32_t cyl = fake.reported.cylinders - 1;
        r.cx = reg_pair(uint8_t(cyl), uint8_t(fake.reported.sectors | (cyl >> 2 & 0xC0)));
        r.dx = reg_pair(uint8_t(fake.reported.heads - 1), 1);
        r.ax = 0;
        return;
    }
    if (!fake.fail_with.empty()) {
        r.ax = reg_pair(fake.fail_with.front(), 0);
        fake.fail_with.erase(fake.fail_with.begin());
        r.carry = true;
        return;
    }
    uint8_t cl = reg_lo(r.cx);
    pc::ChsAddress at{uint32_t(reg_hi(r.cx) | (cl & 0xC0) << 2), reg_hi(r.dx), uint32_t(cl & 0x3F)};
    auto lba = pc::chs_to_lba(fake.geometry, at);
    if (!lba) {
        r.ax = reg_pair(0x04, 0);
        r.carry = true;
        return;
    }
    memcpy(r.ptr, &fake.disk[*lba * 512], reg_lo(r.ax) * 512u);
    r.ax = reg_pair(0, reg_lo(r.ax));
}

class BlockDriver : public ::testing::Test {
protected:
    BlockDriver() {
        pc::reset_machine();
        pc::ivt().set(INT_DISK, {fake_bios, "fake BIOS"});
        hook();
    }
    ~BlockDriver() override { pc::reset_machine(); }

    void disk_of(pc::Chs g) {
        fake.geometry = fake.reported = g;
        fake.disk.assign(size_t(pc::total_sectors(g)) * 512, 0);
        for (size_t s = 0; s < fake.disk.size() / 512; ++s) fake.disk[s * 512] = uint8_t(s);
        fake.fail_with.clear();
    }
};

TEST_F(BlockDriver, RequestsAreSplitAtTrackEndsAndStopAtCylinder1023) {
    disk_of({1024, 2, 63});
    auto disk = std::make_shared<pc::BlockDriver>(0x80, pc::bios_drive_geometry(0x80));
    pc::BiosBlockDevice volume(disk, 63, 0);
    seen.clear();
    std::vector<uint8_t> buffer(70 * 512);
    ASSERT_EQ(volume.read(60, 70, buffer.data()), 0);
    // Physical 123..192: the rest of track 1, all of track 2, four of track 3.
    EXPECT_EQ(seen, (std::vector<Request>{read_req(3, 0x003D, 0x0180), read_req(63, 0x0101, 0x0080),
                                          read_req(4, 0x0101, 0x0180)}));
    for (size_t i = 0; i < 70; ++i) EXPECT_EQ(buffer[i * 512], uint8_t(123 + i)) << i;
    seen.clear();
    EXPECT_EQ(volume.read(1024 * 2 * 63 - 63, 1, buffer.data()), 0x04);
    EXPECT_TRUE(seen.empty());
}

TEST_F(BlockDriver, FailedAttemptsAreRetriedAfterAReset) {
    disk_of({40, 2, 9});
    auto disk = std::make_shared<pc::BlockDriver>(0x80, pc::bios_drive_geometry(0x80));
    pc::BiosBlockDevice volume(disk, 0, 0);
    uint8_t buffer[512];
    const Request read9 = read_req(1, 0x0001, 0x0180);
    struct Case {
        std::vector<uint8_t> failures;
        uint8_t status;
        size_t reads;
    } cases[] = {
        {{0x10}, 0, 2},
        {{0x80, 0x40, 0x04, 0x20}, 0, 5},   // a hard disk's timeout is retried
        {{0x10, 0x10, 0x10, 0x10, 0x10}, 0x10, 5},
    };
    for (const auto& c : cases) {
        fake.fail_with = c.failures;
        seen.clear();
        EXPECT_EQ(volume.read(9, 1, buffer), c.status);
        std::vector<Request> expected;
        for (size_t i = 0; i < c.reads; ++i) {
            expected.push_back(read9);
            if (i < c.failures.size()) expected.push_back(reset_req(0x80));
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(BlockDriver, FloppyGeometryComesFromItsBpb) {
    // The BIOS claims 18 sectors per track; the disk and its BPB say 9.
    disk_of({40, 2, 9});
    fake.reported = {80, 2, 18};
    fake.disk[24] = 9;
    fake.disk[26] = 2;
    auto disk = std::make_shared<pc::BlockDriver>(0x00, pc::bios_drive_geometry(0x00));
    pc::BiosBlockDevice volume(disk, 0, 0);
    uint8_t buffer[512];
    seen.clear();
    ASSERT_EQ(volume.read(20, 1, buffer), 0);
    EXPECT_EQ(buffer[0], 20);
    EXPECT_EQ(seen, (std::vector<Request>{read_req(1, 0x0001, 0x0000), read_req(1, 0x0103, 0x0000)}));

    // A floppy that times out is not tried again.
    fake.fail_with = {0x80};
    seen.clear();
    EXPECT_EQ(volume.read(3, 1, buffer), 0x80);
    EXPECT_EQ(seen, (std::vector<Request>{read_req(1, 0x0004, 0x0000)}));
}

// The machine of `config` as that DOS version, with the faults' rules in
// slot 13h and the recorder in front of them.
void boot_as(pc::Config& config, uint8_t major, uint8_t minor) {
    pc::reset_machine();
    config.dos_major = major;
    config.dos_minor = minor;
    ASSERT_EQ(pc::boot_machine(config, kit::fault_options()), std::nullopt);
    hook();
}

// Machines built from images: C: a 16-head 63-sector disk with one
// partition of 100737 sectors at sector 63, A: a floppy, R: a RAM drive,
// H: a host directory.
class AbsoluteRead : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("sfdisk", "mkfs.fat");
        hd = dir.file("hd.img");
        test::make_partitioned_disk(hd, 100, 16, 63, "label: dos\nstart=63, size=100737, type=6\n");
        // Sector 63 is left unformatted, as a damaged boot record would be.
        std::vector<uint8_t> marks(512);
        for (int i = 0; i < 512; ++i) marks[i] = uint8_t(i * 7);
        std::fstream(hd, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(63 * 512)
            .write(reinterpret_cast<const char*>(marks.data()), 512);
        test::make_floppy(dir.file("a.img"), "1440");
        test::make_floppy(dir.file("ram.img"), "360");
        config.hard_disks[0] = pc::DiskSetting{hd, {}, pc::Chs{100, 16, 63}};
        config.floppies[0] = pc::DiskSetting{dir.file("a.img"), {}, {}};
        config.ram_drives['R'] = dir.file("ram.img");
        config.host_drives['H'] = dir.path();
    }
    void TearDown() override { pc::reset_machine(); }

    void boot(uint8_t major, uint8_t minor) { boot_as(config, major, minor); }

    static cpu_regs old_form(uint8_t drive, uint16_t first, uint16_t count, void* buffer) {
        cpu_regs r{};
        r.ax = drive;
        r.cx = count;
        r.dx = first;
        r.ptr = buffer;
        cpu_int(INT_ABS_READ, r);
        return r;
    }

    static cpu_regs packet_form(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
        static uint8_t packet[10];
        far_ptr fp = far_address(buffer);
        for (int i = 0; i < 4; ++i) {
            packet[i] = uint8_t(first >> (8 * i));
            packet[6 + i] = uint8_t(fp >> (8 * i));
        }
        packet[4] = uint8_t(count);
        packet[5] = uint8_t(count >> 8);
        cpu_regs r{};
        r.ax = drive;
        r.cx = 0xFFFF;
        r.ptr = packet;
        cpu_int(INT_ABS_READ, r);
        return r;
    }

    static std::vector<uint8_t> image_sector(const std::string& path, uint64_t lba) {
        std::vector<uint8_t> out(512);
        std::ifstream(path, std::ios::binary)
            .seekg(std::streamoff(lba * 512))
            .read(reinterpret_cast<char*>(out.data()), 512);
        return out;
    }

    test::TempDir dir;
    std::string hd;
    pc::Config config;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(512);
};

TEST_F(AbsoluteRead, SectorZeroOfCIsOneBiosRequestAtItsPartition) {
    const Request c_request = read_req(1, 0x0001, 0x0180);   // cylinder 0, sector 1, head 1
    boot(3, 30);
    cpu_regs r = old_form(2, 0, 1, buffer.data());
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(buffer, image_sector(hd, 63));
    EXPECT_EQ(seen, std::vector<Request>{c_request});

    boot(6, 22);
    std::fill(buffer.begin(), buffer.end(), 0);
    r = packet_form(2, 0, 1, buffer.data());
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(buffer, image_sector(hd, 63));
    EXPECT_EQ(seen, std::vector<Request>{c_request});

    seen.clear();
    r = packet_form(0, 0, 1, buffer.data());
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(buffer, image_sector(dir.file("a.img"), 0));
    EXPECT_EQ(seen, std::vector<Request>{read_req(1, 0x0001, 0x0000)});
}

TEST_F(AbsoluteRead, OldFormIsRefusedOnALargeDriveFromDos4On) {
    boot(4, 0);
    cpu_regs r = old_form(2, 0, 1, buffer.data());
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, 0x0207);
    EXPECT_TRUE(seen.empty());
    // The old form still serves the small floppy.
    r = old_form(0, 0, 1, buffer.data());
    EXPECT_FALSE(r.carry);
}

TEST_F(AbsoluteRead, FailedAttemptIsMadeAgainAfterAReset) {
    boot(6, 22);
    const Request c_request = read_req(1, 0x0001, 0x0180);
    kit::faults().add({kit::DiskOp::read, 0x80, 1, 63, 0x10, false});
    cpu_regs r = packet_form(2, 0, 1, buffer.data());
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(buffer, image_sector(hd, 63));
    EXPECT_EQ(seen, (std::vector<Request>{c_request, reset_req(0x80), c_request}));

    kit::faults().add({kit::DiskOp::read, 0x80, 1, 63, 0x10, true});
    seen.clear();
    r = packet_form(2, 0, 1, buffer.data());
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(reg_hi(r.ax), 0x10);
    EXPECT_EQ(seen.size(), 10u);
}

TEST_F(AbsoluteRead, RamHostAndMissingDrives) {
    boot(6, 22);
    cpu_regs r = packet_form('R' - 'A', 0, 1, buffer.data());
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(buffer, image_sector(dir.file("ram.img"), 0));
    EXPECT_TRUE(seen.empty());

    for (uint8_t drive : {uint8_t('H' - 'A'), uint8_t('Q' - 'A'), uint8_t(40)}) {
        r = packet_form(drive, 0, 1, buffer.data());
        EXPECT_TRUE(r.carry);
        EXPECT_EQ(r.ax, 0x0201);
    }
    // Past the end of the partition.
    r = packet_form(2, 100737, 1, buffer.data());
    EXPECT_TRUE(r.carry);
    EXPECT_TRUE(seen.empty());
}

// A disk of 16384 sectors whose BIOS geometry, set as 1024 x 2 x 4, reaches
// its first 8192 by cylinder, head and sector: C: type 06h at 16; in an
// extended partition of type 0Fh, D: at 2216; E: type 0Eh at 1100; F:
// type 06h at 8100, which runs on past what CHS reaches.
class ExtendedRead : public ::testing::Test {
protected:
    static constexpr pc::Chs GEOMETRY{1024, 2, 4};
    static constexpr uint32_t C_START = 16, D_START = 2216, E_START = 1100, F_START = 8100;

    void SetUp() override {
        hd = dir.file("hd.img");
        std::vector<uint8_t> disk(16384 * 512, 0);
        auto entry = [&disk](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
            uint8_t* e = &disk[sector * 512 + MBR_TABLE + slot * MBR_ENTRY_SIZE];
            e[PART_TYPE] = type;
            put32(e + PART_START_LBA, start);
            put32(e + PART_SECTORS, size);
            disk[sector * 512 + MBR_SIGNATURE] = 0x55;
            disk[sector * 512 + MBR_SIGNATURE + 1] = 0xAA;
        };
        entry(0, 0, PART_FAT16, C_START, 1000);
        entry(0, 1, PART_FAT16_LBA, E_START, 1000);
        entry(0, 2, PART_EXTENDED_LBA, 2200, 2000);
        entry(0, 3, PART_FAT16, F_START, 8000);
        entry(2200, 0, PART_FAT16, 16, 1000);
        for (uint32_t s = 1; s < 16384; ++s) put32(&disk[s * 512], s);
        test::write_bytes(hd, disk);
        config.hard_disks[0] = pc::DiskSetting{hd, {}, GEOMETRY};
    }
    void TearDown() override { pc::reset_machine(); }

    void boot(uint8_t major, uint8_t minor) { boot_as(config, major, minor); }

    // INT 25h's packet form, or INT 21h 7305h (reading, or writing with
    // `write`), of one logical sector of `letter`.
    static cpu_regs absolute(char letter, uint32_t first, void* buffer, bool extended, bool write = false) {
        static abs_packet_t packet;
        packet = abs_packet_t{};
        put32(packet.first_sector, first);
        put16(packet.count, 1);
        put32(packet.buffer, far_address(buffer));
        cpu_regs r{};
        r.cx = ABS_PACKET_FORM;
        r.ptr = &packet;
        if (!extended) {
            r.ax = uint8_t(letter - 'A');
            cpu_int(INT_ABS_READ, r);
            return r;
        }
        r.ax = reg_pair(DOS_FAT32, DOS_FAT32_ABSOLUTE);
        r.dx = uint8_t(letter - 'A' + 1);
        r.si = write ? ABSOLUTE_WRITE : ABSOLUTE_READ;
        cpu_int(INT_DOS, r);
        return r;
    }

    static Request chs_read(uint32_t sector) {
        const pc::ChsAddress a = *pc::lba_to_chs(GEOMETRY, sector);
        return read_req(1, uint16_t(a.cylinder << 8 | (a.cylinder >> 2 & 0xC0) | a.sector),
                        uint16_t(a.head << 8 | 0x80));
    }

    test::TempDir dir;
    std::string hd;
    pc::Config config;
    uint8_t buffer[512] = {};
};

// A DOS 7 reads a volume of an LBA type, a logical drive of an extended
// partition of type 0Fh, and a volume that runs past what CHS reaches by
// sector number, through slot 13h; DOS 6.22 reads each of them by
// cylinder, head and sector, and cannot reach past cylinder 1023.
TEST_F(ExtendedRead, Dos7ReadsLbaVolumesBySectorNumber) {
    struct Case {
        uint8_t major, minor;
        char letter;
        uint32_t start;
        bool by_number;
    } cases[] = {
        {6, 22, 'C', C_START, false}, {6, 22, 'D', D_START, false}, {6, 22, 'E', E_START, false},
        {6, 22, 'F', F_START, false}, {7, 10, 'C', C_START, false}, {7, 10, 'D', D_START, true},
        {7, 10, 'E', E_START, true},  {7, 10, 'F', F_START, true},  {7, 0, 'E', E_START, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + c.letter + ":");
        boot(c.major, c.minor);
        cpu_regs r = absolute(c.letter, 0, buffer, false);
        ASSERT_FALSE(r.carry);
        EXPECT_EQ(get32(buffer), c.start);
        EXPECT_EQ(seen, std::vector<Request>{c.by_number ? by_number(BIOS_EXT_READ, c.start, 1)
                                                         : chs_read(c.start)});
    }

    // Past CHS: 6.22 makes no request it cannot address; 7.10 reads there,
    // and writes with 7305h by 43h.
    boot(6, 22);
    EXPECT_TRUE(absolute('F', 100, buffer, false).carry);
    EXPECT_TRUE(seen.empty());
    boot(7, 10);
    ASSERT_FALSE(absolute('F', 100, buffer, false).carry);
    EXPECT_EQ(get32(buffer), F_START + 100);
    put32(buffer, 0xC0FFEE);
    seen.clear();
    ASSERT_FALSE(absolute('F', 200, buffer, true, true).carry);
    EXPECT_EQ(seen, std::vector<Request>{by_number(BIOS_EXT_WRITE, F_START + 200, 1)});
    EXPECT_EQ(get32(test::read_bytes(hd).data() + (F_START + 200) * 512), 0xC0FFEEu);
}

// A failed request by number is made again after a reset, its packet
// afresh; 7305h is DOS 7.10's alone and takes the packet form only.
TEST_F(ExtendedRead, RetriesAndTheRefusalsOf7305h) {
    boot(7, 10);
    kit::faults().add({kit::DiskOp::read, 0x80, 1, E_START, BIOS_BAD_SECTOR, false});
    ASSERT_FALSE(absolute('E', 0, buffer, true).carry);
    EXPECT_EQ(get32(buffer), E_START);
    const Request e = by_number(BIOS_EXT_READ, E_START, 1);
    EXPECT_EQ(seen, (std::vector<Request>{e, reset_req(0x80), e}));
    kit::faults().clear();

    struct Case {
        const char* what;
        uint16_t cx, si;
        uint8_t dl;
        uint16_t ax;
    } cases[] = {
        {"the old form", 1, ABSOLUTE_READ, 3, 0x0057},
        {"a reserved bit of the mode", ABS_PACKET_FORM, 0x0100, 3, 0x0057},
        {"the default drive", ABS_PACKET_FORM, ABSOLUTE_READ, 0, 0x0207},
        {"no such drive", ABS_PACKET_FORM, ABSOLUTE_READ, 20, 0x0207},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static abs_packet_t packet;
        put16(packet.count, 1);
        put32(packet.buffer, far_address(buffer));
        cpu_regs r{};
        r.ax = reg_pair(DOS_FAT32, DOS_FAT32_ABSOLUTE);
        r.cx = c.cx, r.si = c.si, r.dx = c.dl, r.ptr = &packet;
        cpu_int(INT_DOS, r);
        EXPECT_TRUE(r.carry);
        EXPECT_EQ(r.ax, c.ax);
    }
    boot(6, 22);
    cpu_regs r = absolute('E', 0, buffer, true);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_INVALID_FUNCTION);
    EXPECT_TRUE(seen.empty());
}

}   // namespace
