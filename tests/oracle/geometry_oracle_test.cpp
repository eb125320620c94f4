// SPDX-License-Identifier: MIT
// Hard disks against QEMU's IDE disk and its SeaBIOS, the BIOS most of these
// images boot under. For every image of a table, a boot sector (probe.S)
// that QEMU boots from a floppy asks the real BIOS for INT 13h 08h and reads
// sectors by cylinder, head and sector; KORVELT's BIOS must give the same
// 08h answer and, for every read, fail where SeaBIOS fails and return the
// same bytes where it succeeds. Then the extensions: 41h, 48h, reads and
// writes by sector number (42h, 43h) on and past the disk, 44h to 47h and
// 49h, each with the same status, registers, packet count and bytes as
// SeaBIOS's. Four disks go into each boot. Raw images and fixed VHDs are
// read from the file, qcow2 and dynamic VHDs through qemu-nbd, as the
// program reads them; QEMU opens each in its own format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pc/bios/disk_service.h"
#include "pc/board/room_settings.h"
#include "pc/disk/geometry.h"
#include "pc/disk/open_disk.h"
#include "platform/bios.h"
#include "platform/byte_order.h"
#include "platform/memory.h"
#include "support/images.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using pc::Chs;
using pc::ChsAddress;
using Bytes = std::vector<uint8_t>;
using test::run_tool_ok;

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr size_t DISKS_PER_BOOT = 4;
constexpr size_t FLOPPY_BYTES = 1474560;
constexpr size_t PROBE_BYTES = 1024;
// The probe's lists on its floppy: reads from sector 3, extended requests
// from sector 7, one sector each per disk.
constexpr size_t READ_LISTS = 2 * 512, EXTENDED_LISTS = 6 * 512;
constexpr size_t MOST_EXTENDED = 31;
// 48h's table as the probe offers it, and the part of it a drive without
// a controller's ports and a bus path fills in.
constexpr size_t TABLE_BYTES = 74, TABLE_FILLED = 26;

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

void pwrite_file(const std::string& path, uint64_t offset, const Bytes& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(offset)), ssize_t(data.size()));
    ::close(fd);
}

Bytes pread_file(const std::string& path, uint64_t offset, size_t n) {
    Bytes out(n);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::pread(fd, out.data(), n, off_t(offset)), ssize_t(n));
    ::close(fd);
    return out;
}

// ---- the images ----

using Layout = std::function<void(const std::string& raw)>;

void empty(const std::string&) {}

Layout sfdisk(const std::string& script) {
    return [script](const std::string& raw) {
        run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", raw}, script);
    };
}

Layout sfdisk_at(unsigned start) { return sfdisk("start=" + std::to_string(start) + ", type=6\n"); }

// fdisk in DOS-compatible mode, as DOS's FDISK lays a disk out.
Layout fdisk(unsigned heads, const std::string& keys = "n\np\n1\n\n\nt\n6\nw\n") {
    return [heads, keys](const std::string& raw) {
        run_tool_ok({"fdisk", "-c=dos", "-H", std::to_string(heads), "-S", "63", raw}, keys);
    };
}

Layout then_zero_sector0(Layout layout) {
    return [layout](const std::string& raw) {
        layout(raw);
        pwrite_file(raw, 0, Bytes(512, 0));
    };
}

void signature_only(const std::string& raw) { pwrite_file(raw, 510, {0x55, 0xAA}); }

void fat16(const std::string& raw) { run_tool_ok({"mkfs.fat", "-F", "16", raw}); }

struct Entry {
    uint8_t flag;
    uint8_t end_head, end_sector;   // end sector with the cylinder bits
    uint32_t start, sectors;
};

// A partition table written byte by byte, for shapes no tool writes.
Layout crafted(std::vector<Entry> entries, bool signature = true) {
    return [entries, signature](const std::string& raw) {
        Bytes table(66, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            uint8_t* e = table.data() + 16 * i;
            const Entry& x = entries[i];
            e[0] = x.flag;
            e[4] = 0x06;
            e[5] = x.end_head;
            e[6] = x.end_sector;
            e[7] = 0xFF;
            for (int b = 0; b < 4; ++b) e[8 + b] = uint8_t(x.start >> (8 * b));
            for (int b = 0; b < 4; ++b) e[12 + b] = uint8_t(x.sectors >> (8 * b));
        }
        if (signature) table[64] = 0x55, table[65] = 0xAA;
        pwrite_file(raw, 0x1BE, table);
    };
}

enum class Image { raw, fixed_vhd, dynamic_vhd, qcow2 };

const char* qemu_format(Image image) {
    switch (image) {
        case Image::raw: return "raw";
        case Image::fixed_vhd:
        case Image::dynamic_vhd: return "vpc";
        case Image::qcow2: return "qcow2";
    }
    return "";
}

// Read straight from the file, without qemu-nbd.
bool direct(Image image) { return image == Image::raw || image == Image::fixed_vhd; }

// How QEMU is given a VHD: as it opens one, guessing the geometry as for
// any disk, or with the footer's geometry set on its IDE disk.
enum class Vhd { no, footer_given, footer_ignored };

struct Row {
    std::string name;
    uint64_t bytes;
    Layout layout;
    Image image = Image::raw;
    Vhd vhd = Vhd::no;
    const char* creator = nullptr;   // a fixed VHD's footer rewritten as this creator wrote it, sized `bytes`
};

void as_creator(Bytes& footer, const char* creator, uint64_t bytes) {
    std::memcpy(footer.data() + 0x1C, creator, 4);
    for (size_t at : {size_t(0x28), size_t(0x30)})
        for (int i = 0; i < 8; ++i) footer[at + i] = uint8_t(bytes >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) footer[0x40 + i] = 0;
    uint32_t sum = 0;
    for (uint8_t b : footer) sum += b;
    sum = ~sum;
    for (int i = 0; i < 4; ++i) footer[0x40 + i] = uint8_t(sum >> (24 - 8 * i));
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return uint64_t(st.st_size);
}

// The image of a row: a sparse raw file laid out by the tools; for a
// fixed VHD the data qemu-img sizes for it followed by the footer it
// writes; in any other format an empty image qemu-img makes, into which a
// raw file of its size, laid out, is copied but for its zeros.
std::string build_image(const test::TempDir& dir, const Row& row) {
    if (row.image == Image::raw) {
        std::string path = dir.file(row.name + ".img");
        test::make_blank(path, row.bytes);
        row.layout(path);
        return path;
    }
    if (row.image != Image::fixed_vhd) {
        const std::string format = qemu_format(row.image), path = dir.file(row.name + "." + format);
        const std::string raw = path + ".raw";
        run_tool_ok({"qemu-img", "create", "-q", "-f", format, path, std::to_string(row.bytes)});
        test::make_blank(raw, test::virtual_size(path, format));
        row.layout(raw);
        run_tool_ok({"qemu-img", "convert", "-n", "--target-is-zero", "-f", "raw", "-O", format, raw, path});
        ::unlink(raw.c_str());
        return path;
    }
    const std::string made = dir.file(row.name + ".made.vhd"), path = dir.file(row.name + ".vhd");
    run_tool_ok(
        {"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=fixed", made, std::to_string(row.bytes)});
    const uint64_t data = file_size(made) - 512;
    Bytes footer = pread_file(made, data, 512);
    ::unlink(made.c_str());
    EXPECT_EQ(std::string(footer.begin(), footer.begin() + 8), "conectix");
    EXPECT_EQ(get_be32(footer.data() + 0x3C), 2u) << "a fixed VHD";
    if (row.creator) as_creator(footer, row.creator, row.bytes);
    test::make_blank(path, data + 512);
    row.layout(path);
    pwrite_file(path, data, footer);
    return path;
}

// ---- what each BIOS answers ----

struct Params {
    uint8_t ah = 0xFF;
    uint16_t cx = 0;
    uint8_t dh = 0;
};
struct Read {
    uint8_t ah = 0xFF;
    uint32_t crc = 0;
};
// One request of the extensions, as the probe makes it (probe.S): DS:SI
// the packet, or for 48h the table of `count` bytes.
struct Extended {
    uint8_t ah, al = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    bool fill = false;   // the buffer holds the write pattern, else zeros
};
struct ExtendedAnswer {
    uint8_t ah = 0xFF, al = 0, cf = 0;
    uint16_t bx = 0, cx = 0, count = 0;
    uint32_t crc = 0;
    Bytes table;   // after a 48h
};
struct Answer {
    Params params;
    std::vector<Read> reads;
    std::vector<ExtendedAnswer> extended;
};

Chs reported_of(const Params& p) {
    return Chs{(uint32_t(p.cx >> 8) | (uint32_t(p.cx) & 0xC0) << 2) + 1, uint32_t(p.dh) + 1,
               uint32_t(p.cx) & 0x3F};
}

std::string text(const Params& p) {
    const Chs g = reported_of(p);
    std::ostringstream out;
    out << std::hex << "AH=" << int(p.ah) << std::dec << " " << g.cylinders << " x " << g.heads << " x "
        << g.sectors;
    return out.str();
}

// Addresses around the edges of the geometry 08h reports, and just past
// them: the kept-back cylinder, the cylinder after it, a head and a sector
// too many, sector 0, the last address INT 13h can express.
std::vector<ChsAddress> plan(const Chs& g) {
    const uint32_t c = g.cylinders, h = g.heads, s = g.sectors;
    const ChsAddress all[] = {
        {0, 0, 1},         {0, 0, 2},        {0, 1, 1},
        {1, 0, 1},         {0, 0, s},        {std::min(c - 1, 1023u) / 2, h / 2, s / 2 + 1},
        {c - 1, h - 1, s}, {c, 0, 1},        {c, h - 1, s},
        {c + 1, 0, 1},     {0, h, 1},        {0, 0, s + 1},
        {0, 0, 0},         {1023, h - 1, s}, {1023, 255, 63},
    };
    std::vector<ChsAddress> out;
    for (const ChsAddress& a : all) {
        if (a.cylinder > 1023 || a.head > 255 || a.sector > 63) continue;
        bool seen = false;
        for (const ChsAddress& b : out)
            seen = seen || (a.cylinder == b.cylinder && a.head == b.head && a.sector == b.sector);
        if (!seen) out.push_back(a);
    }
    return out;
}

// The sectors the reads would reach under the reported heads and sectors
// get contents no two sectors share, so that a read from the wrong place
// shows in its sum. qemu-io writes them into a format KORVELT does not
// read itself.
void stamp(const std::string& path, Image image, const Chs& g, const std::vector<ChsAddress>& reads,
           uint64_t data_sectors) {
    std::vector<std::string> qemu_io = {"qemu-io", "-f", qemu_format(image)}, sources;
    for (const ChsAddress& a : reads) {
        if (a.sector == 0) continue;
        const uint64_t lba = (uint64_t(a.cylinder) * g.heads + a.head) * g.sectors + a.sector - 1;
        if (lba == 0 || lba >= data_sectors) continue;
        Bytes s(512);
        for (size_t i = 0; i < 64; ++i)
            for (size_t b = 0; b < 8; ++b) s[8 * i + b] = uint8_t(((lba << 8) | i) >> (8 * b));
        if (direct(image)) {
            pwrite_file(path, lba * 512, s);
            continue;
        }
        sources.push_back(path + ".stamp" + std::to_string(sources.size()));
        test::write_bytes(sources.back(), s);
        qemu_io.insert(qemu_io.end(),
                       {"-c", "write -q -s " + sources.back() + " " + std::to_string(lba * 512) + " 512"});
    }
    if (sources.empty()) return;
    qemu_io.push_back(path);
    run_tool_ok(qemu_io);
    for (const std::string& source : sources) ::unlink(source.c_str());
}

// The requests of the extensions on a disk of `sectors` whose first
// `reach` sectors 02h addresses: 41h; 48h with a table of the size that
// fits the drive without a bus, of an EDD 3.0 one and of too few bytes;
// reads from sector 0, across the end of what CHS reaches, at and past the
// disk's end, of no sectors, of 64 KiB and more; verify, seek, lock,
// eject, media change; writes that land and writes that run past the end
// or lie beyond it; the written sectors read back.
std::vector<Extended> extended_plan(uint64_t sectors, uint64_t reach) {
    const uint64_t last = sectors - 1, past_chs = reach < sectors ? reach : sectors / 2;
    std::vector<Extended> plan = {
        {BIOS_EXT_CHECK},
        {BIOS_EXT_PARAMS, 0, uint16_t(TABLE_FILLED)},
        {BIOS_EXT_PARAMS, 0, uint16_t(TABLE_BYTES)},
        {BIOS_EXT_PARAMS, 0, uint16_t(TABLE_FILLED - 1)},
        {BIOS_EXT_READ, 0, 1, 0},
        {BIOS_EXT_READ, 0, 2, 1},
        {BIOS_EXT_READ, 0, 0, 0},
        {BIOS_EXT_READ, 0, 128, 0},
        {BIOS_EXT_READ, 0, 129, 0},
        {BIOS_EXT_READ, 0, 4, reach - 2},
        {BIOS_EXT_READ, 0, 1, last},
        {BIOS_EXT_READ, 0, 3, last - 1},
        {BIOS_EXT_READ, 0, 1, sectors},
        {BIOS_EXT_READ, 0, 1, 1ull << 32},
        {BIOS_EXT_VERIFY, 0, 1, 0},
        {BIOS_EXT_VERIFY, 0, 2, last},
        {BIOS_EXT_VERIFY, 0, 1, sectors},
        {BIOS_EXT_SEEK, 0, 1, last},
        {BIOS_EXT_LOCK, 0},
        {BIOS_EXT_LOCK, 1},
        {BIOS_EXT_EJECT},
        {BIOS_EXT_MEDIA_CHANGED},
        {BIOS_EXT_WRITE, 0, 2, past_chs, true},
        {BIOS_EXT_WRITE, 0, 2, last - 2, true},
        {BIOS_EXT_WRITE, 0, 3, last - 1, true},
        {BIOS_EXT_WRITE, 0, 4, last - 2, true},
        {BIOS_EXT_WRITE, 0, 1, sectors, true},
        {BIOS_EXT_WRITE, 0, 0, 5, true},
        {BIOS_EXT_WRITE, 0, 129, 5, true},
        {BIOS_EXT_READ, 0, 2, past_chs},
        {BIOS_EXT_READ, 0, 4, last - 3},
    };
    EXPECT_LE(plan.size(), MOST_EXTENDED);
    return plan;
}

// The buffer of entry n of a plan before its request, as the probe fills it.
void fill_buffer(const Extended& e, size_t n, uint8_t* buffer, size_t sectors) {
    for (size_t s = 0; s < sectors; ++s)
        for (size_t b = 0; b < 512; ++b) buffer[512 * s + b] = e.fill ? uint8_t(b ^ s ^ n ^ 0xA5) : 0;
}

size_t buffer_sectors(const Extended& e) {
    return e.ah == BIOS_EXT_PARAMS ? 0 : std::min<size_t>(e.count, 128);
}

ExtendedAnswer extended_request(pc::DiskService& disks, uint8_t drive, const Extended& e, size_t n) {
    Bytes buffer(128 * 512), table(TABLE_BYTES, 0), packet(16, 0);
    const size_t sectors = buffer_sectors(e);
    fill_buffer(e, n, buffer.data(), sectors);
    const uint32_t far = far_address(buffer.data());
    packet[0] = 16;
    for (int i = 0; i < 2; ++i) packet[2 + i] = uint8_t(e.count >> (8 * i));
    for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(far >> (8 * i));
    for (int i = 0; i < 8; ++i) packet[8 + i] = uint8_t(e.lba >> (8 * i));
    table[0] = uint8_t(e.count), table[1] = uint8_t(e.count >> 8);
    cpu_regs r{};
    r.ax = reg_pair(e.ah, e.al);
    r.bx = EXT_CHECK_ASKED;
    r.dx = drive;
    r.ptr = e.ah == BIOS_EXT_PARAMS ? table.data() : packet.data();
    disks.int13(r);
    ExtendedAnswer a;
    a.ah = reg_hi(r.ax), a.al = reg_lo(r.ax), a.cf = r.carry ? 1 : 0;
    a.bx = r.bx, a.cx = r.cx, a.count = uint16_t(packet[2] | packet[3] << 8);
    a.crc = crc32(buffer.data(), sectors * 512);
    if (e.ah == BIOS_EXT_PARAMS) a.table = table;
    return a;
}

cpu_regs request(uint8_t function, const ChsAddress& a, void* buffer) {
    cpu_regs r{};
    r.ax = reg_pair(function, function == BIOS_PARAMS ? 0 : 1);
    r.cx = reg_pair(uint8_t(a.cylinder), uint8_t(((a.cylinder >> 2) & 0xC0) | a.sector));
    r.dx = reg_pair(uint8_t(a.head), FIRST_HARD_DISK);
    r.ptr = buffer;
    return r;
}

// KORVELT's BIOS with the image as hard disk 0: its 08h answer, then the
// reads planned from that answer, once their sectors are stamped, and the
// extended requests. The image is let go in between: qemu-nbd holds it
// locked. The requests after 08h go to a copy, so that SeaBIOS meets the
// disk as it was before KORVELT's writes.
Answer korvelt_answer(const std::string& path, Image image, std::vector<ChsAddress>& reads,
                      std::vector<Extended>& extended, uint64_t data_sectors) {
    pc::Config config;
    pc::DiskSetting setting;
    setting.path = path;
    config.hard_disks[0] = setting;
    auto attached = [&config]() {
        auto disks = std::make_unique<pc::DiskService>();
        if (auto wrong = disks->attach(pc::bios_settings(config))) {
            ADD_FAILURE() << *wrong;
            disks.reset();
        }
        return disks;
    };
    Answer answer;
    auto disks = attached();
    if (!disks) return answer;
    cpu_regs p = request(BIOS_PARAMS, {}, nullptr);
    disks->int13(p);
    answer.params = {reg_hi(p.ax), p.cx, reg_hi(p.dx)};
    reads = plan(reported_of(answer.params));
    const std::optional<Chs> addressed = disks->geometry(FIRST_HARD_DISK);
    extended = extended_plan(data_sectors, addressed ? pc::total_sectors(*addressed) : 0);
    disks.reset();
    stamp(path, image, reported_of(answer.params), reads, data_sectors);
    const std::string copy = path + ".korvelt";
    run_tool_ok({"cp", "--sparse=always", path, copy});
    config.hard_disks[0]->path = copy;
    disks = attached();
    if (disks) {
        for (const ChsAddress& a : reads) {
            Bytes buffer(512, 0);
            cpu_regs r = request(BIOS_READ, a, buffer.data());
            disks->int13(r);
            answer.reads.push_back({reg_hi(r.ax), crc32(buffer.data(), buffer.size())});
        }
        for (size_t n = 0; n < extended.size(); ++n)
            answer.extended.push_back(extended_request(*disks, FIRST_HARD_DISK, extended[n], n));
    }
    disks.reset();
    ::unlink(copy.c_str());
    return answer;
}

// ---- the probe under QEMU ----

struct ProbeDisk {
    std::string path;
    std::string format;
    std::optional<Chs> given;   // set on QEMU's IDE disk
    std::vector<ChsAddress> reads;
    std::vector<Extended> extended;
};

Bytes probe_floppy(const std::vector<ProbeDisk>& disks) {
    Bytes floppy = test::read_bytes(KORVELT_PROBE_BIN);
    EXPECT_EQ(floppy.size(), PROBE_BYTES);
    floppy.resize(FLOPPY_BYTES, 0);
    for (size_t d = 0; d < disks.size(); ++d) {
        uint8_t* extended = floppy.data() + EXTENDED_LISTS + 512 * d;
        extended[0] = uint8_t(disks[d].extended.size());
        for (size_t i = 0; i < disks[d].extended.size(); ++i) {
            const Extended& x = disks[d].extended[i];
            uint8_t* e = extended + 16 + 16 * i;
            e[0] = x.ah, e[1] = x.al, e[2] = uint8_t(x.count), e[3] = uint8_t(x.count >> 8);
            for (int b = 0; b < 8; ++b) e[4 + b] = uint8_t(x.lba >> (8 * b));
            e[12] = x.fill ? 1 : 0;
        }
        uint8_t* list = floppy.data() + READ_LISTS + 512 * d;
        list[0] = uint8_t(disks[d].reads.size());
        for (size_t i = 0; i < disks[d].reads.size(); ++i) {
            const ChsAddress& a = disks[d].reads[i];
            uint8_t* e = list + 4 + 4 * i;
            e[0] = uint8_t(a.cylinder), e[1] = uint8_t(a.cylinder >> 8), e[2] = uint8_t(a.head);
            e[3] = uint8_t(a.sector);
        }
    }
    return floppy;
}

std::vector<std::string> qemu_command(const test::TempDir& dir, const std::vector<ProbeDisk>& disks) {
    std::vector<std::string> argv = {"timeout",  "60",   "qemu-system-i386", "-accel", "tcg", "-nodefaults",
                                     "-display", "none", "-no-reboot",       "-boot",  "a"};
    auto add = [&argv](std::initializer_list<std::string> more) { argv.insert(argv.end(), more); };
    add({"-drive", "file=" + dir.file("probe.img") + ",format=raw,if=floppy,index=0"});
    add({"-chardev", "file,id=probe,path=" + dir.file("probe.out")});
    add({"-device", "isa-debugcon,iobase=0xe9,chardev=probe"});
    // The probe ends QEMU through this port.
    add({"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    for (size_t d = 0; d < disks.size(); ++d) {
        const std::string id = "hd" + std::to_string(d);
        add({"-drive", "file=" + disks[d].path + ",format=" + disks[d].format + ",if=none,id=" + id});
        std::string device =
            "ide-hd,drive=" + id + ",bus=ide." + std::to_string(d / 2) + ",unit=" + std::to_string(d % 2);
        if (const auto& g = disks[d].given)
            device += ",cyls=" + std::to_string(g->cylinders) + ",heads=" + std::to_string(g->heads) +
                      ",secs=" + std::to_string(g->sectors);
        add({"-device", device});
    }
    return argv;
}

// What SeaBIOS answered 41h and 48h for the floppy it booted from.
struct FloppyAnswer {
    ExtendedAnswer check, params;
};

// " ah al cf bxxx cxxx" of an F, G or X line.
void read_answer(std::istream& in, ExtendedAnswer& a) {
    unsigned ah = 0, al = 0, cf = 0, bx = 0, cx = 0;
    in >> std::hex >> ah >> al >> cf >> bx >> cx >> std::dec;
    a.ah = uint8_t(ah), a.al = uint8_t(al), a.cf = uint8_t(cf), a.bx = uint16_t(bx), a.cx = uint16_t(cx);
}

std::vector<Answer> parse_probe(const std::string& output, size_t disks, FloppyAnswer& floppy) {
    std::vector<Answer> answers(disks);
    std::istringstream lines(output);
    std::string tag;
    unsigned last_extended = 0;   // the disk of the last X line, whose table a T line is
    while (lines >> tag) {
        unsigned drive = 0, n = 0, ah = 0, ch = 0, cl = 0, dh = 0, dl = 0, cf = 0, al = 0, crc = 0;
        if (tag == "F") {
            read_answer(lines, floppy.check);
        } else if (tag == "G") {
            read_answer(lines, floppy.params);
        } else if (tag == "X") {
            ExtendedAnswer a;
            unsigned count = 0;
            lines >> std::hex >> drive >> n >> std::dec;
            read_answer(lines, a);
            lines >> std::hex >> count >> crc >> std::dec;
            a.count = uint16_t(count), a.crc = uint32_t(crc);
            last_extended = drive;
            if (drive - 0x80 < disks) answers[drive - 0x80].extended.push_back(a);
        } else if (tag == "T") {
            Bytes table(TABLE_BYTES);
            for (uint8_t& b : table) {
                unsigned v = 0;
                lines >> std::hex >> v >> std::dec;
                b = uint8_t(v);
            }
            if (last_extended - 0x80 < disks && !answers[last_extended - 0x80].extended.empty())
                answers[last_extended - 0x80].extended.back().table = table;
        } else if (tag == "P") {
            lines >> std::hex >> drive >> ah >> ch >> cl >> dh >> dl >> cf >> std::dec;
            if (drive - 0x80 < disks)
                answers[drive - 0x80].params = {uint8_t(ah), uint16_t(ch << 8 | cl), uint8_t(dh)};
        } else if (tag == "R") {
            lines >> std::hex >> drive >> n >> ah >> al >> cf >> crc >> std::dec;
            if (drive - 0x80 < disks) answers[drive - 0x80].reads.push_back({uint8_t(ah), uint32_t(crc)});
        }
    }
    return answers;
}

// One boot of the probe with up to four disks: what SeaBIOS answered.
std::vector<Answer> run_probe(const test::TempDir& dir, const std::vector<ProbeDisk>& disks,
                              FloppyAnswer& floppy) {
    test::write_bytes(dir.file("probe.img"), probe_floppy(disks));
    ::unlink(dir.file("probe.out").c_str());
    test::ToolResult r = test::run_tool(qemu_command(dir, disks));
    // isa-debug-exit ends QEMU with status (value << 1) | 1; the probe writes 0.
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    std::string output;
    if (::access(dir.file("probe.out").c_str(), R_OK) == 0) {
        const Bytes bytes = test::read_bytes(dir.file("probe.out"));
        output.assign(bytes.begin(), bytes.end());
    }
    EXPECT_NE(output.find("\nE\n"), std::string::npos) << "the probe did not finish:\n" << output;
    return parse_probe(output, disks.size(), floppy);
}

// ---- the comparison ----

std::string text(const ChsAddress& a) {
    return std::to_string(a.cylinder) + "/" + std::to_string(a.head) + "/" + std::to_string(a.sector);
}

std::string text(const Extended& e) {
    std::ostringstream out;
    out << std::hex << int(e.ah) << "h AL=" << int(e.al) << std::dec << " count " << e.count << " from "
        << e.lba;
    return out.str();
}

void expect_same(const Answer& bios, const Answer& ours, const std::vector<ChsAddress>& reads,
                 const std::vector<Extended>& extended) {
    EXPECT_EQ(bios.params.ah, 0);
    EXPECT_EQ(text(ours.params), text(bios.params)) << "INT 13h 08h";
    EXPECT_EQ(ours.params.cx, bios.params.cx);
    ASSERT_EQ(bios.reads.size(), reads.size());
    ASSERT_EQ(ours.reads.size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE("read " + text(reads[i]));
        // Where SeaBIOS refuses, the status may differ: 01h or 0Ch there,
        // 04h here.
        EXPECT_EQ(ours.reads[i].ah == BIOS_OK, bios.reads[i].ah == BIOS_OK)
            << "ours " << int(ours.reads[i].ah) << ", SeaBIOS's " << int(bios.reads[i].ah);
        if (ours.reads[i].ah == BIOS_OK && bios.reads[i].ah == BIOS_OK) {
            EXPECT_EQ(ours.reads[i].crc, bios.reads[i].crc);
        }
    }
    ASSERT_EQ(bios.extended.size(), extended.size());
    ASSERT_EQ(ours.extended.size(), extended.size());
    for (size_t i = 0; i < extended.size(); ++i) {
        SCOPED_TRACE(text(extended[i]));
        const ExtendedAnswer &b = bios.extended[i], &o = ours.extended[i];
        EXPECT_EQ(int(o.ah), int(b.ah));
        EXPECT_EQ(int(o.al), int(b.al));
        EXPECT_EQ(int(o.cf), int(b.cf));
        EXPECT_EQ(o.bx, b.bx);
        EXPECT_EQ(o.cx, b.cx);
        EXPECT_EQ(o.count, b.count) << "the packet's count";
        EXPECT_EQ(o.crc, b.crc) << "the buffer";
        if (extended[i].ah != BIOS_EXT_PARAMS) continue;
        // Past its first 26 bytes SeaBIOS's IDE disk tells its controller's
        // ports and its PCI path, which an image has none of: where the
        // table has room for them, only the drive's own fields compare.
        ASSERT_EQ(b.table.size(), TABLE_BYTES);
        ASSERT_EQ(o.table.size(), TABLE_BYTES);
        const size_t from = extended[i].count > TABLE_FILLED ? 2 : 0;
        const size_t to = extended[i].count > TABLE_FILLED ? TABLE_FILLED : TABLE_BYTES;
        EXPECT_EQ(Bytes(o.table.begin() + from, o.table.begin() + to),
                  Bytes(b.table.begin() + from, b.table.begin() + to));
    }
}

// 41h and 48h on the floppy: a floppy has no extensions.
void expect_floppy_has_none(const FloppyAnswer& bios) {
    pc::Config config;
    pc::DiskSetting floppy;
    test::TempDir dir;
    floppy.path = dir.file("fd.img");
    test::make_blank(floppy.path, FLOPPY_BYTES);
    config.floppies[0] = floppy;
    pc::DiskService disks;
    ASSERT_EQ(disks.attach(pc::bios_settings(config)), std::nullopt);
    const std::pair<ExtendedAnswer, const ExtendedAnswer&> answers[] = {
        {extended_request(disks, 0, {BIOS_EXT_CHECK}, 0), bios.check},
        {extended_request(disks, 0, {BIOS_EXT_PARAMS, 0, uint16_t(TABLE_BYTES)}, 0), bios.params},
    };
    for (const auto& [ours, theirs] : answers) {
        EXPECT_EQ(int(ours.ah), int(theirs.ah));
        EXPECT_EQ(int(ours.al), int(theirs.al));
        EXPECT_EQ(int(ours.cf), int(theirs.cf));
        EXPECT_EQ(ours.bx, theirs.bx);
        EXPECT_EQ(ours.cx, theirs.cx);
    }
}

struct Prepared {
    ProbeDisk disk;
    Answer ours;
};

Prepared prepare(const test::TempDir& dir, const Row& row) {
    Prepared p;
    p.disk.path = build_image(dir, row);
    p.disk.format = qemu_format(row.image);
    std::string error;
    auto image = pc::open_disk(p.disk.path, {}, error);
    if (!image) {
        ADD_FAILURE() << error;
        return p;
    }
    const uint64_t sectors = image->size() / 512;
    if (row.vhd == Vhd::footer_ignored) {
        // What KORVELT would give the same disk without its footer.
        Bytes sector0(512);
        EXPECT_EQ(image->read(0, sector0.data(), 512), 0);
        auto g = pc::hard_disk_bios_geometry(sectors, sector0.data(), std::nullopt);
        if (!g) {
            ADD_FAILURE() << "no geometry";
            return p;
        }
        const uint32_t max_cylinder = g->reported.cylinders - 1;
        p.ours.params = {
            0, reg_pair(uint8_t(max_cylinder), uint8_t((max_cylinder >> 2 & 0xC0) | g->reported.sectors)),
            uint8_t(g->reported.heads - 1)};
        return p;
    }
    if (row.vhd == Vhd::footer_given) p.disk.given = image->format_geometry();
    image.reset();
    p.ours = korvelt_answer(p.disk.path, row.image, p.disk.reads, p.disk.extended, sectors);
    return p;
}

void check(const std::vector<Row>& rows) {
    REQUIRE_TOOLS("qemu-system-i386", "qemu-img", "qemu-io", "qemu-nbd", "sfdisk", "fdisk", "mkfs.fat",
                  "timeout");
    if (std::string(KORVELT_PROBE_BIN).empty()) GTEST_SKIP() << "the probe was not built: no GNU as and ld";
    test::TempDir dir;
    for (size_t first = 0; first < rows.size(); first += DISKS_PER_BOOT) {
        std::vector<Prepared> boot;
        for (size_t i = first; i < rows.size() && i < first + DISKS_PER_BOOT; ++i)
            boot.push_back(prepare(dir, rows[i]));
        std::vector<ProbeDisk> disks;
        for (const Prepared& p : boot) disks.push_back(p.disk);
        FloppyAnswer floppy;
        std::vector<Answer> bios = run_probe(dir, disks, floppy);
        if (first == 0) expect_floppy_has_none(floppy);
        for (size_t i = 0; i < boot.size(); ++i) {
            SCOPED_TRACE(rows[first + i].name);
            expect_same(bios[i], boot[i].ours, boot[i].disk.reads, boot[i].disk.extended);
            ::unlink(boot[i].disk.path.c_str());
        }
    }
}

std::vector<Row> ways_to_partition(const std::string& size, uint64_t bytes) {
    return {
        {size + "-no-table", bytes, empty},
        {size + "-sfdisk-63", bytes, sfdisk_at(63)},
        {size + "-sfdisk-2048", bytes, sfdisk_at(2048)},
        {size + "-fdisk-16-heads", bytes, fdisk(16)},
        {size + "-fdisk-255-heads", bytes, fdisk(255)},
    };
}

TEST(GeometryOracle, SizesFrom10MiBTo100GiBAsTheToolsPartitionThem) {
    std::vector<Row> rows;
    const std::pair<const char*, uint64_t> sizes[] = {
        {"10M", 10 * MiB}, {"100M", 100 * MiB}, {"504M", 504 * MiB}, {"1G", GiB},         {"2G", 2 * GiB},
        {"4G", 4 * GiB},   {"8G", 8 * GiB},     {"16G", 16 * GiB},   {"100G", 100 * GiB},
    };
    for (const auto& [size, bytes] : sizes) {
        std::vector<Row> more = ways_to_partition(size, bytes);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    check(rows);
}

TEST(GeometryOracle, OtherTablesAndTheEdgesOfEachRule) {
    const uint64_t cylinder = 16 * 63 * 512;
    check({
        {"2G-extended", 2 * GiB,
         sfdisk("label: dos\nstart=2048, size=204800, type=6\nstart=206848, type=5\nstart=208896, type=6\n")},
        {"2G-fdisk-16-heads-extended", 2 * GiB, fdisk(16, "n\np\n1\n\n+100M\nn\ne\n2\n\n\nn\nl\n\n\nw\n")},
        {"1G-table-zeroed", GiB, then_zero_sector0(sfdisk_at(2048))},
        {"2G-signature-only", 2 * GiB, signature_only},
        {"100M-fat16-without-table", 100 * MiB, fat16},
        {"100M-8-heads-17-sectors", 100 * MiB, crafted({{0x80, 7, 0xC0 | 17, 17, 204783}})},
        {"1G-end-head-0-then-16-heads", GiB,
         crafted({{0, 0, 63, 63, 10000}, {0, 15, 0xC0 | 63, 20000, 100000}})},
        {"1G-no-size-then-16-heads", GiB,
         crafted({{0, 254, 0xC0 | 63, 63, 0}, {0, 15, 0xC0 | 63, 20000, 100000}})},
        {"1G-end-sector-0-then-4-heads", GiB,
         crafted({{0, 15, 0xC0, 63, 100000}, {0, 3, 63, 100063, 100000}})},
        {"1G-4-heads-without-signature", GiB, crafted({{0, 3, 63, 63, 100000}}, false)},
        {"1G-4-heads-then-255", GiB,
         crafted({{0x80, 3, 63, 63, 126000}, {0, 254, 0xC0 | 63, 126063, 1000000}})},
        // Large up to 8192 cylinders of the size's geometry, then LBA.
        {"8192-cylinders-sfdisk", 8192 * cylinder, sfdisk_at(2048)},
        {"8193-cylinders-sfdisk", 8193 * cylinder, sfdisk_at(2048)},
        // sfdisk ends this disk on head 1: two heads, untranslated.
        {"160776-sectors-sfdisk", 160776 * 512, sfdisk_at(2048)},
        {"16383-cylinders-fdisk-16-heads", 16383 * cylinder, fdisk(16)},
        {"16384-cylinders-fdisk-16-heads", 16384 * cylinder, fdisk(16)},
        {"1024-cylinders", 1024 * cylinder, empty},
        {"1025-cylinders", 1025 * cylinder, empty},
        {"1023x255x63", 1023ull * 255 * 63 * 512, empty},
        {"1024x255x63", 1024ull * 255 * 63 * 512, empty},
    });
}

// qcow2 records no geometry: as for a raw image, the size and the
// partition table give it.
TEST(GeometryOracle, Qcow2AsTheToolsPartitionIt) {
    check({
        {"qcow2-100M", 100 * MiB, empty, Image::qcow2},
        {"qcow2-504M-fdisk-16-heads", 504 * MiB, fdisk(16), Image::qcow2},
        {"qcow2-2G-sfdisk-2048", 2 * GiB, sfdisk_at(2048), Image::qcow2},
        {"qcow2-8G-fdisk-255-heads", 8 * GiB, fdisk(255), Image::qcow2},
    });
}

// QEMU guesses a VHD's geometry as any disk's and does not look at the
// footer's; KORVELT takes the footer's, as Virtual PC and Hyper-V do. So
// each image is checked twice: with the footer's geometry set on QEMU's
// disk, against KORVELT; and as QEMU opens it, against what KORVELT would
// give the same disk without a footer.
std::vector<Row> footer_given_and_ignored(Image image, const std::vector<Row>& images) {
    std::vector<Row> rows;
    for (const Row& one : images) {
        for (Vhd how : {Vhd::footer_given, Vhd::footer_ignored}) {
            Row row = one;
            row.name += how == Vhd::footer_given ? "-footer-given" : "-footer-ignored";
            row.image = image;
            row.vhd = how;
            rows.push_back(row);
        }
    }
    return rows;
}

TEST(GeometryOracle, FixedVhdWithItsFooterGeometryGivenAndIgnored) {
    const std::vector<Row> images = {
        {"vhd-10M", 10 * MiB, empty},
        {"vhd-100M-sfdisk-2048", 100 * MiB, sfdisk_at(2048)},
        {"vhd-504M-fdisk-16-heads", 504 * MiB, fdisk(16)},
        {"vhd-2G", 2 * GiB, empty},
        {"vhd-2G-sfdisk-2048", 2 * GiB, sfdisk_at(2048)},
    };
    std::vector<Row> rows = footer_given_and_ignored(Image::fixed_vhd, images);
    // Sized by its current size, not the geometry: the footer's last sectors lie past the disk.
    rows.push_back({"vhd-10M-by-windows", 10 * MiB, empty, Image::fixed_vhd, Vhd::footer_given, "win "});
    check(rows);
}

// The same for dynamic VHDs, which KORVELT reads through qemu-nbd.
TEST(GeometryOracle, DynamicVhdWithItsFooterGeometryGivenAndIgnored) {
    const std::vector<Row> images = {
        {"dynamic-vhd-10M", 10 * MiB, empty},
        {"dynamic-vhd-504M-fdisk-16-heads", 504 * MiB, fdisk(16)},
        {"dynamic-vhd-2G", 2 * GiB, empty},
        {"dynamic-vhd-2G-sfdisk-2048", 2 * GiB, sfdisk_at(2048)},
    };
    check(footer_given_and_ignored(Image::dynamic_vhd, images));
}

}   // namespace
