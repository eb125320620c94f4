// SPDX-License-Identifier: MIT
// Files written through the emulated DOS, checked with mtools and
// fsck.fat: committed at close with the DOS clock's time, or left exactly
// as they were when a write fails, the disk fills or the image is
// write-protected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/faults.h"
#include "pc/board/machine.h"
#include "platform/dos.h"
#include "support/images.h"
#include "support/test_dirs.h"

namespace {

// The pinned clock: 06:07:09 keeps 06:07:08, the two-second DOS step.
const pc::DosClock now{2003, 4, 5, 6, 7, 9};
const test::DosStamp stored{2003, 4, 5, 6, 7, 8};
const test::DosStamp old_stamp{1995, 6, 15, 12, 30, 0};

class DosFiles : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdir", "mattrib", "mtype", "fsck.fat");
        c = {dir.file("hd.img"), 63};
        a = {dir.file("a.img"), 0};
        test::make_partitioned_disk(c.image, 20, 16, 63, "label: dos\nstart=63, size=20096, type=6\n");
        test::format_at(c, 20096, {"-F", "16"});
        test::make_floppy(a.image, "360");
        for (const auto& v : {c, a}) {
            test::put_file(v, "::/OLD.DAT", "old contents", old_stamp);
            test::put_file(v, "::/HIDDEN.SYS", "hidden contents", old_stamp);
            test::mattrib(v, {"+h", "+s", "-a"}, "::/HIDDEN.SYS");
            test::put_file(v, "::/LOCKED.TXT", "read-only", old_stamp);
            test::mattrib(v, {"+r"}, "::/LOCKED.TXT");
            test::mmd(v, "::/SUB");
        }
        config.hard_disks[0] = pc::DiskSetting{c.image, {}, pc::Chs{20, 16, 63}};
        config.floppies[0] = pc::DiskSetting{a.image, {}, {}};
        config.host_drives['H'] = host.path();
        config.exe_dir = host.path();
        config.clock = now;
    }
    void TearDown() override { pc::reset_machine(); }

    void boot() { ASSERT_EQ(pc::boot_machine(config, kit::fault_options()), std::nullopt); }

    // Creates, writes in pieces, closes: the results of write and close.
    static std::pair<int, int> write_file(const std::string& path, const std::string& contents) {
        int h = dos_create(path.c_str());
        if (h < 0) return {-1, -1};
        int written = 0;
        for (size_t at = 0; at < contents.size(); at += 1000) {
            std::string piece = contents.substr(at, 1000);
            int n = dos_write(h, piece.data(), uint16_t(piece.size()));
            if (n < 0) written = -1;
            if (written >= 0) written += n;
        }
        return {written, dos_close(h)};
    }

    static test::MdirEntry mdir_entry(const test::Volume& v, const std::string& name) {
        for (const auto& e : test::parse_mdir(test::mdir_a(v)))
            if (e.name == name) return e;
        return {};
    }

    static uint8_t attrib_of(const test::Volume& v, const std::string& name) {
        for (const auto& e : test::mattrib_list(v))
            if (e.name == name) return e.attrib;
        return 0xFF;
    }

    test::TempDir dir, host;
    test::Volume c, a;
    pc::Config config;
};

TEST_F(DosFiles, WrittenFilesReadBackWithTheTools) {
    boot();
    std::string big;
    for (int i = 0; i < 9000; ++i) big += char(i * 31 % 251);
    for (const char* d : {"C:", "A:"}) {
        const std::string drive = d;
        EXPECT_EQ(write_file(drive + "\\NEW.BIN", big), std::make_pair(9000, 0));
        EXPECT_EQ(write_file(drive + "\\sub\\empty", ""), std::make_pair(0, 0));
        EXPECT_EQ(write_file(drive + "\\OLD.DAT", "new"), std::make_pair(3, 0));
        EXPECT_EQ(write_file(drive + "\\HIDDEN.SYS", "rewritten"), std::make_pair(9, 0));

        // 5700h gives the time the entry gets, and a search shows it.
        int h = dos_create((drive + "\\STAMP.DAT").c_str());
        ASSERT_GE(h, 0);
        uint16_t time = 0, date = 0;
        ASSERT_EQ(dos_file_time(h, &time, &date), 0);
        EXPECT_EQ(time, stored.dos_time());
        EXPECT_EQ(date, stored.dos_date());
        EXPECT_EQ(dos_close(h), 0);
        uint8_t find[FIND_BUFFER_SIZE];
        dos_set_dta(find);
        ASSERT_EQ(dos_find_first((drive + "\\STAMP.DAT").c_str(), 0x27), 0);
        EXPECT_EQ(find[FIND_TIME] | find[FIND_TIME + 1] << 8, time);
        EXPECT_EQ(find[FIND_DATE] | find[FIND_DATE + 1] << 8, date);
        EXPECT_EQ(find[FIND_ATTRIB], ATTR_ARCHIVE);

        // Refused: a read-only file, a directory, a name no file can have.
        EXPECT_EQ(dos_create((drive + "\\LOCKED.TXT").c_str()), -1);
        EXPECT_EQ(dos_create((drive + "\\SUB").c_str()), -1);
        EXPECT_EQ(dos_create((drive + "\\NODIR\\X").c_str()), -1);
        EXPECT_EQ(dos_create((drive + "\\*.TXT").c_str()), -1);
    }
    // The read-only program drive takes no files.
    EXPECT_EQ(dos_create("Z:\\X"), -1);
    pc::reset_machine();

    for (const auto& v : {c, a}) {
        SCOPED_TRACE(v.image);
        EXPECT_EQ(test::mtype(v, "::/NEW.BIN"), big);
        EXPECT_EQ(test::mtype(v, "::/OLD.DAT"), "new");
        EXPECT_EQ(test::mtype(v, "::/HIDDEN.SYS"), "rewritten");
        EXPECT_EQ(test::mtype(v, "::/LOCKED.TXT"), "read-only");
        EXPECT_EQ(mdir_entry(v, "NEW.BIN"), (test::MdirEntry{"NEW.BIN", false, 9000, "2003-04-05", "06:07"}));
        EXPECT_EQ(mdir_entry(v, "OLD.DAT"), (test::MdirEntry{"OLD.DAT", false, 3, "2003-04-05", "06:07"}));
        EXPECT_EQ(test::parse_mdir(test::mdir_a(v, "::/SUB")).back(),
                  (test::MdirEntry{"EMPTY", false, 0, "2003-04-05", "06:07"}));
        EXPECT_EQ(attrib_of(v, "NEW.BIN"), ATTR_ARCHIVE);
        // Cut to zero and rewritten, the system file stays hidden and system.
        EXPECT_EQ(attrib_of(v, "HIDDEN.SYS"), ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE);
        std::string report;
        EXPECT_TRUE(test::fsck_clean(v, &report)) << report;
    }
}

// Slot 21h handler of the test below: the function and CX of each request,
// passed on to DOS.
std::vector<std::pair<uint16_t, uint16_t>> dos_requests;
int_vector dos_service;

void dos_recorder(cpu_regs& r) {
    dos_requests.emplace_back(r.ax, r.cx);
    dos_service.fn(r);
}

// A real DOS refuses to create over a hidden or system file without those
// bits in CX, so the create asks for the file's attributes first.
TEST_F(DosFiles, CreateKeepsTheHiddenAndSystemBitsItFinds) {
    boot();
    struct Case {
        const char* path;
        bool found;
        uint16_t attrib;   // what 4300h gives
        uint16_t kept;     // CX of the create
    } cases[] = {
        {"C:\\HIDDEN.SYS", true, ATTR_HIDDEN | ATTR_SYSTEM, ATTR_HIDDEN | ATTR_SYSTEM},
        {"C:\\OLD.DAT", true, ATTR_ARCHIVE, 0},
        {"C:\\LOCKED.TXT", true, ATTR_READ_ONLY | ATTR_ARCHIVE, 0},
        {"C:\\SUB", true, ATTR_DIRECTORY, 0},
        {"C:\\NEW.DAT", false, 0, 0},
        {"C:\\*.DAT", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cpu_regs r{};
        r.ax = reg_pair(DOS_ATTRIBUTES, 0x00);
        r.ptr = const_cast<char*>(c.path);
        cpu_int(INT_DOS, r);
        EXPECT_EQ(r.carry, !c.found);
        EXPECT_EQ(c.found ? r.cx : r.ax, c.found ? c.attrib : uint16_t(DOS_FILE_NOT_FOUND));

        dos_requests.clear();
        dos_service = pc::ivt().get(INT_DOS);
        pc::ivt().set(INT_DOS, {dos_recorder, "recorder"});
        int h = dos_create(c.path);
        pc::ivt().set(INT_DOS, dos_service);
        if (h >= 0) {
            EXPECT_EQ(dos_close(h), 0);
        }
        ASSERT_EQ(dos_requests.size(), 2u);
        EXPECT_EQ(dos_requests[0].first, reg_pair(DOS_ATTRIBUTES, 0x00));
        EXPECT_EQ(dos_requests[1], std::make_pair(uint16_t(DOS_CREATE << 8), c.kept));
    }
}

// A volume label named like a file, ahead of it in the directory: create
// once took the file and open the label, so a file written and committed
// could not be opened again. Both find the label, which is no file.
TEST_F(DosFiles, CreateAndOpenAgreeOnANameThatIsAlsoTheLabel) {
    REQUIRE_TOOLS("mlabel");
    test::mlabel(a, "KORVELT DAT");
    test::put_file(a, "::/KORVELT.DAT", "the old record");
    boot();
    EXPECT_EQ(dos_create("A:\\KORVELT.DAT"), -1);
    EXPECT_EQ(dos_open_read("A:\\KORVELT.DAT"), -1);
    pc::reset_machine();
    EXPECT_EQ(test::mtype(a, "::/KORVELT.DAT"), "the old record");
}

TEST_F(DosFiles, FailuresLeaveTheVolumeAsItWas) {
    // Fill the floppy to a few clusters of its end.
    uint64_t free_bytes = 0;
    {
        std::string out = test::mdir_a(a);
        size_t at = out.find(" bytes free");
        ASSERT_NE(at, std::string::npos);
        size_t begin = out.rfind('\n', at) + 1;
        for (size_t i = begin; i < at; ++i)
            if (isdigit(uint8_t(out[i]))) free_bytes = free_bytes * 10 + uint64_t(out[i] - '0');
    }
    ASSERT_GT(free_bytes, 4096u);
    test::put_file(a, "::/FILLER", std::string(free_bytes - 2048, 'f'));
    const std::vector<uint8_t> floppy_before = test::read_bytes(a.image);
    const std::vector<uint8_t> disk_before = test::read_bytes(c.image);

    boot();
    // The disk fills: the write that does not fit fails, and so does close.
    EXPECT_EQ(write_file("A:\\NEW.DAT", std::string(5000, 'n')), std::make_pair(-1, -1));
    EXPECT_EQ(write_file("A:\\OLD.DAT", std::string(5000, 'n')), std::make_pair(-1, -1));
    // Every write to the hard disk fails.
    kit::faults().add({kit::DiskOp::write, 0x80, 1, std::nullopt, 0xCC, true});
    EXPECT_EQ(write_file("C:\\OLD.DAT", "replaced").second, -1);
    EXPECT_EQ(write_file("C:\\NEW.DAT", "new").second, -1);
    pc::reset_machine();
    EXPECT_EQ(test::read_bytes(a.image), floppy_before);
    EXPECT_EQ(test::read_bytes(c.image), disk_before);

    // A write-protected image.
    ASSERT_EQ(chmod(a.image.c_str(), 0444), 0);
    boot();
    EXPECT_EQ(write_file("A:\\OLD.DAT", "replaced").second, -1);
    EXPECT_EQ(write_file("A:\\NEW.DAT", "new").second, -1);
    pc::reset_machine();
    EXPECT_EQ(test::read_bytes(a.image), floppy_before);
    std::string report;
    EXPECT_TRUE(test::fsck_clean(a, &report)) << report;
}

TEST_F(DosFiles, HandlesOpenAtTheEndAreRolledBack) {
    boot();
    int replaced = dos_create("C:\\OLD.DAT");
    int created = dos_create("C:\\NEW.DAT");
    ASSERT_GE(replaced, 0);
    ASSERT_GE(created, 0);
    EXPECT_EQ(dos_write(replaced, "half", 4), 4);
    EXPECT_EQ(dos_write(created, "half", 4), 4);
    pc::machine().dos.shutdown();
    pc::reset_machine();
    EXPECT_EQ(test::mtype(c, "::/OLD.DAT"), "old contents");
    EXPECT_EQ(mdir_entry(c, "NEW.DAT").name, "");
    EXPECT_EQ(mdir_entry(c, "OLD.DAT").date, "1995-06-15");
}

TEST_F(DosFiles, HandlesRunOut) {
    boot();
    std::vector<int> handles;
    for (int h; (h = dos_open_read("C:\\OLD.DAT")) >= 0;) handles.push_back(h);
    EXPECT_EQ(handles.size(), 15u);   // 20, less the five of the standard devices
    EXPECT_EQ(handles.front(), 5);
    EXPECT_EQ(dos_create("C:\\NEW.DAT"), -1);
    ASSERT_EQ(dos_close(handles.back()), 0);
    char text[32] = {};
    int h = dos_open_read("C:\\OLD.DAT");
    EXPECT_EQ(h, handles.back());
    EXPECT_EQ(dos_read(h, text, sizeof text), 12);
    EXPECT_STREQ(text, "old contents");
    EXPECT_EQ(dos_read(h, text, sizeof text), 0);
    EXPECT_EQ(dos_read(99, text, 1), -1);
}

}   // namespace
