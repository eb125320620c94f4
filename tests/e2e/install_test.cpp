// SPDX-License-Identifier: MIT
// Install: the checksum file as mtools reads it back, the overwrite
// question, other places for the file, and the failures of the write.
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

const std::string INSTALLED = "New file C:\\KORVELT.DAT installed.\n";
const std::string QUESTION = "Overwrite existing file C:\\KORVELT.DAT?  y/n > \n";

uint32_t sum_of(const std::string& contents) {
    return word_checksum(contents.data(), (uint16_t)contents.size());
}

void expect_entry(const dir_info& e, const DiskFile& f, bool root_path) {
    SCOPED_TRACE(f.name);
    char name[13] = {};
    memcpy(name, f.name.data(), f.name.size());
    EXPECT_EQ(memcmp(e.name, name, sizeof name), 0);
    const DosStamp files_time{1994, 5, 31, 6, 22, 0};
    EXPECT_EQ(get16(e.time), files_time.dos_time());
    EXPECT_EQ(get16(e.date), files_time.dos_date());
    uint32_t size = (uint32_t)f.contents.size();
    EXPECT_EQ(get32(e.size), root_path ? (size | 0x5C000000u) : size);
    EXPECT_EQ(e.attrib & 0x07, root_path ? 0x07 : 0x00);
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
    }
    std::vector<uint8_t> checksum_file() { return read_dos_file(disk.volume, "::/KORVELT.DAT"); }
    TempDir dir;
    SystemDisk disk;
};

TEST_F(Install, RecordReadBackHoldsEveryField) {
    RunResult r = run_program({"-i"}, disk.env());
    EXPECT_EQ(r.out, INSTALLED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    std::vector<uint8_t> bytes = checksum_file();
    ASSERT_EQ(bytes.size(), 1536u);
    check_record rec = record_of(bytes);
    EXPECT_EQ(std::string(rec.header, 40),
              std::string("KORVELT Mar 10, 1992 - checksum file.\x1A", 38) + '\0' + '\0');
    EXPECT_EQ(rec.dos_version[0], 6);
    EXPECT_EQ(rec.dos_version[1], 22);
    EXPECT_EQ(get16(rec.drive), 2);
    EXPECT_EQ(rec.bios_drive, 0x80);
    EXPECT_EQ(rec.bios_cyl, 0);
    EXPECT_EQ(rec.bios_head, 1);
    EXPECT_EQ(rec.bios_sect, 1);
    char comspec[80] = "C:\\COMMAND.COM";
    EXPECT_EQ(memcmp(rec.comspec, comspec, sizeof comspec), 0);
    EXPECT_EQ(std::vector<char>(rec.volume_label, rec.volume_label + 14), std::vector<char>(14, 0));
    EXPECT_EQ(rec.sys_ms, 1);
    EXPECT_EQ(rec.sys_ibm, 0);
    std::vector<DiskFile> files = ms_dos_files();
    expect_entry(rec.bio_entry, files[0], true);
    expect_entry(rec.dos_entry, files[1], true);
    expect_entry(rec.shell_entry, files[2], false);
    expect_entry(rec.self_entry, files[3], false);
    EXPECT_EQ(bytes[152], 0x5C);
    EXPECT_EQ(bytes[174], 0x5C);
    EXPECT_EQ(get32(rec.bio_sum), sum_of(files[0].contents));
    EXPECT_EQ(get32(rec.dos_sum), sum_of(files[1].contents));
    EXPECT_EQ(get32(rec.shell_sum), sum_of(files[2].contents));
    EXPECT_EQ(get32(rec.self_sum), sum_of(files[3].contents));
    // The pinned clock, 2024-05-06 07:08:10, as the new file's time and date.
    const DosStamp clock{2024, 5, 6, 7, 8, 10};
    EXPECT_EQ(get32(rec.stamp), uint32_t(clock.dos_date()) << 16 | clock.dos_time());
    EXPECT_EQ(std::vector<uint8_t>(rec.reserved, rec.reserved + 256), std::vector<uint8_t>(256, 0));
    EXPECT_EQ(std::vector<uint8_t>(rec.boot_sector, rec.boot_sector + 512), read_sector(disk.image, 63));
    EXPECT_EQ(std::vector<uint8_t>(rec.mbr, rec.mbr + 512), read_sector(disk.image, 0));
    check_record verified = rec;
    EXPECT_EQ(verify_record(&verified), 1);
    EXPECT_NE(get32(rec.record_sum), 0u);

    bool listed = false;
    for (const MdirEntry& e : parse_mdir(mdir_a(disk.volume)))
        if (e.name == "KORVELT.DAT") {
            listed = true;
            EXPECT_EQ(e.size, 1536u);
            EXPECT_EQ(e.date, "2024-05-06");
            EXPECT_EQ(e.time, "07:08");
        }
    EXPECT_TRUE(listed);
    std::string report;
    EXPECT_TRUE(fsck_clean(disk.volume, &report)) << report;
}

TEST_F(Install, VolumeLabelIsRecordedAsTheSearchReturnsIt) {
    mlabel(disk.volume, "HELLOWORLD1");
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    check_record rec = record_of(checksum_file());
    char label[14] = "HELLOWOR.LD1";
    EXPECT_EQ(memcmp(rec.volume_label, label, sizeof label), 0);
}

TEST_F(Install, OverwriteOnlyAfterYes) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    struct Answer {
        std::string keys;
        bool replaced;
    } answers[] = {{"n", false}, {"", false}, {"\x1b", false}, {"y", true}, {"Y", true}};
    int minute = 10;
    for (const Answer& a : answers) {
        SCOPED_TRACE("keys: [" + a.keys + "]");
        std::vector<uint8_t> before = checksum_file();
        // Another minute, so that a new file differs in its stamp.
        Env env = with(disk.env(), {{"KORVELT_CLOCK", "2024-05-06 07:" + std::to_string(++minute) + ":00"}});
        RunResult r = run_program({"-i"}, env, a.keys);
        if (a.replaced) {
            EXPECT_EQ(r.out, INSTALLED);
            EXPECT_EQ(r.err, QUESTION);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(checksum_file(), before);
            EXPECT_EQ(get16(record_of(checksum_file()).stamp), (uint16_t)(7 << 11 | minute << 5));
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, QUESTION + "Installation cancelled.\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(checksum_file(), before);
        }
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(disk.volume, &report)) << report;
}

TEST_F(Install, HiddenSystemFileIsOfferedAndReadOnlyOneCannotBeReplaced) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    mattrib(disk.volume, {"+h", "+s"}, "::/KORVELT.DAT");
    RunResult hidden = run_program({"-i"}, disk.env(), "y");
    EXPECT_EQ(hidden.err, QUESTION);
    EXPECT_EQ(hidden.out, INSTALLED);
    EXPECT_EQ(hidden.status, 0);

    mattrib(disk.volume, {"+r"}, "::/KORVELT.DAT");
    std::vector<uint8_t> before = checksum_file();
    RunResult ro = run_program({"-i"}, disk.env(), "y");
    EXPECT_EQ(ro.out, "");
    EXPECT_EQ(ro.err, QUESTION + alerted("!! Error creating new file C:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(ro.status, 1);
    EXPECT_EQ(checksum_file(), before);
}

TEST_F(Install, DirectoryOfThatNameIsNotOfferedAndCannotBeCreated) {
    mmd(disk.volume, "::/KORVELT.DAT");
    RunResult r = run_program({"-i"}, disk.env());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, alerted("!! Error creating new file C:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(r.status, 1);
}

TEST_F(Install, RecordOfDriveCIntoAHostDirectoryDrive) {
    TempDir host;
    Env env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
    RunResult r = run_program({"-i", "H:\\X.DAT", "C"}, env);
    EXPECT_EQ(r.out, "New file H:\\X.DAT installed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<uint8_t> bytes = read_bytes(host.file("X.DAT"));
    ASSERT_EQ(bytes.size(), 1536u);
    check_record rec = record_of(bytes);
    EXPECT_EQ(get16(rec.drive), 2);
    EXPECT_EQ(rec.bios_drive, 0x80);
    EXPECT_EQ(verify_record(&rec), 1);
    RunResult t = run_program({"-t", "H:\\X.DAT", "C"}, env);
    EXPECT_EQ(t.out, "KORVELT test: everything looks fine!\n");
    EXPECT_EQ(t.status, 0);
}

// Every name in a host directory, hidden ones too.
std::vector<std::string> host_names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A host directory whose permission bits grant no write takes no new file
// and replaces none, for root too: DOS's "access denied".
TEST_F(Install, ReadOnlyHostDirectoryRefusesTheFile) {
    TempDir host;
    const Env env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
    const std::string failed = "!! Error creating new file H:\\X.DAT.\n\a";
    ASSERT_EQ(chmod(host.path().c_str(), 0555), 0);
    RunResult r = run_program({"-i", "H:\\X.DAT", "C"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, alerted(failed));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(host_names(host.path()), std::vector<std::string>{});

    ASSERT_EQ(chmod(host.path().c_str(), 0755), 0);
    ASSERT_EQ(run_program({"-i", "H:\\X.DAT", "C"}, env).status, 0);
    const std::vector<uint8_t> installed = read_bytes(host.file("X.DAT"));
    ASSERT_EQ(chmod(host.path().c_str(), 0555), 0);
    r = run_program({"-i", "H:\\X.DAT", "C"}, with(env, {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), "y");
    chmod(host.path().c_str(), 0755);
    EXPECT_EQ(r.err, "Overwrite existing file H:\\X.DAT?  y/n > \n" + alerted(failed));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(host_names(host.path()), std::vector<std::string>{"X.DAT"});
    EXPECT_EQ(read_bytes(host.file("X.DAT")), installed);
}

// A run killed in the middle of its write to a host-directory drive leaves
// no file behind, hidden or not, and the file it replaces as it was.
TEST_F(Install, KilledWriteToAHostDriveLeavesNothing) {
    TempDir host;
    const Env env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
    const Env killed = with(env, {{"KORVELT_FAULTS", "kill-in-host-write:1"}});
    RunResult first = run_program({"-i", "H:\\X.DAT", "C"}, killed);
    EXPECT_EQ(first.status, 128 + SIGKILL);
    EXPECT_EQ(host_names(host.path()), std::vector<std::string>{});

    ASSERT_EQ(run_program({"-i", "H:\\X.DAT", "C"}, env).status, 0);
    const std::vector<uint8_t> installed = read_bytes(host.file("X.DAT"));
    RunResult again =
        run_program({"-i", "H:\\X.DAT", "C"}, with(killed, {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), "y");
    EXPECT_EQ(again.status, 128 + SIGKILL);
    EXPECT_EQ(host_names(host.path()), std::vector<std::string>{"X.DAT"});
    EXPECT_EQ(read_bytes(host.file("X.DAT")), installed);
}

// Where a file system holds no unnamed files, a run that died mid-write
// leaves its hidden temporary file: the next write to that directory
// removes those of processes that no longer run, and no other file.
TEST_F(Install, NextWriteRemovesTheTemporaryFilesOfDeadRuns) {
    TempDir host;
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = ".X.DAT.korvelt-" + std::to_string(child) + "-1";
    const std::string live = ".X.DAT.korvelt-" + std::to_string(getpid()) + "-1";
    for (const std::string& name : {dead, live, std::string(".X.DAT.korvelt-x-1"), std::string("NOTES.TXT")})
        write_bytes(host.file(name), to_bytes("left"));
    const Env env = with(disk.env(), {{"KORVELT_DRIVE_H", host.path()}});
    ASSERT_EQ(run_program({"-i", "H:\\X.DAT", "C"}, env).status, 0);
    std::vector<std::string> kept = {".X.DAT.korvelt-x-1", live, "NOTES.TXT", "X.DAT"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(host_names(host.path()), kept);
}

TEST_F(Install, FailedWriteLeavesTheOldFileAsItWas) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    std::vector<uint8_t> before = checksum_file();
    Env env = with(disk.env(),
                   {{"KORVELT_FAULTS", "write:80:1:03:always"}, {"KORVELT_CLOCK", "2025-01-01 00:00:00"}});
    RunResult r = run_program({"-i"}, env, "y");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, QUESTION + alerted("!! Error writing new file C:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(checksum_file(), before);
}

// The second FAT copy refuses the new chain once the first holds it: the
// install puts the first back, and fsck.fat finds the volume as it was.
TEST_F(Install, FailedWriteOfTheSecondFatLeavesTheCopiesEqual) {
    ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
    const std::vector<uint8_t> before = checksum_file();
    const std::vector<uint8_t> boot = read_sector(disk.image, 63);
    const uint64_t fat_start = 63 + (boot[14] | boot[15] << 8), fat_size = boot[22] | boot[23] << 8;
    auto fats = [&] {
        const std::vector<uint8_t> image = read_bytes(disk.image);
        const auto first = image.begin() + long(fat_start * 512);
        return std::make_pair(
            std::vector<uint8_t>(first, first + long(fat_size * 512)),
            std::vector<uint8_t>(first + long(fat_size * 512), first + long(2 * fat_size * 512)));
    };
    const auto fats_before = fats();
    const std::string fault = "write:80:1@" + std::to_string(fat_start + fat_size) + ":CC:always";
    RunResult r = run_program({"-i"}, with(disk.env(), {{"KORVELT_FAULTS", fault}}), "y");
    EXPECT_EQ(r.err, QUESTION + alerted("!! Error writing new file C:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fats(), fats_before);
    EXPECT_EQ(checksum_file(), before);
    std::string report;
    EXPECT_TRUE(fsck_clean(disk.volume, &report)) << report;
}

// A copy of the program under a host name that is no DOS name: drive Z:
// serves it under its short name, which is the default program path.
TEST(InstallSelf, AProgramNamedOtherThanADosNameIsItsShortNameOnZ) {
    LINUX_BUILD_ONLY("the Linux executable's own name on drive Z:");
    REQUIRE_DISK_TOOLS();
    TempDir dir, bin;
    SystemDisk disk = make_hard_disk(dir.file("hd.img"));
    Env env = disk.env();
    env.erase("KORVELT_SELF");
    const std::vector<uint8_t> program = read_bytes(KORVELT_BINARY);
    for (const char* name : {"korvelt-dev", "KORVEL~1"}) write_bytes(bin.file(name), program);
    ASSERT_EQ(chmod(bin.file("korvelt-dev").c_str(), 0755), 0);
    const RunOptions copy{"", "", false, bin.file("korvelt-dev")};

    RunResult r = run_with({"-i"}, env, "", copy);
    EXPECT_EQ(r.out, INSTALLED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const check_record rec = record_of(read_dos_file(disk.volume, "::/KORVELT.DAT"));
    EXPECT_STREQ(rec.self_entry.name, "KORVEL~2") << "KORVEL~1 is another file's name";
    EXPECT_EQ(get32(rec.self_entry.size), program.size());
    EXPECT_EQ(run_with({"-t"}, env, "", copy).out, "KORVELT test: everything looks fine!\n");
}

TEST(InstallOnFullDisk, ShortWriteIsAFailedWrite) {
    REQUIRE_DISK_TOOLS();
    TempDir dir;
    SystemDisk fd = make_floppy_disk(dir.file("fd.img"));
    // Fill the floppy up to two free clusters of one sector each.
    std::string listing = run_tool_ok({"mdir", "-i", fd.volume.mtools_image(), "::/"});
    size_t at = listing.find(" bytes free");
    ASSERT_NE(at, std::string::npos);
    std::string digits;
    for (size_t i = listing.rfind("      ", at) + 6; i < at; ++i)
        if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
    uint64_t free_bytes = std::stoull(digits);
    ASSERT_GT(free_bytes, 1024u);
    put_file(fd.volume, "::/FILLER.BIN", std::string(free_bytes - 1024, 'f'));
    RunResult r = run_program({"-i"}, fd.env());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, alerted("!! Error writing new file A:\\KORVELT.DAT.\n\a"));
    EXPECT_EQ(r.status, 1);
    std::string report;
    EXPECT_TRUE(fsck_clean(fd.volume, &report)) << report;
}

// The FAT16 tables and root directory of a volume, edited in place as a
// damaged disk would have them.
struct Fat16 {
    Volume v;
    std::vector<uint8_t> image;
    size_t fat = 0, fat_bytes = 0, root = 0;
    unsigned copies = 0, root_entries = 0;

    explicit Fat16(const Volume& volume) : v(volume), image(read_bytes(volume.image)) {
        const size_t base = v.offset * 512;
        const uint8_t* boot = &image[base];
        fat = base + size_t(boot[14] | boot[15] << 8) * 512;
        copies = boot[16];
        root_entries = unsigned(boot[17] | boot[18] << 8);
        fat_bytes = size_t(boot[22] | boot[23] << 8) * 512;
        root = fat + copies * fat_bytes;
    }
    size_t entry_of(const std::string& name11) const {
        for (unsigned i = 0; i < root_entries; ++i)
            if (memcmp(&image[root + i * 32], name11.data(), 11) == 0) return root + i * 32;
        throw std::runtime_error("no entry " + name11);
    }
    uint16_t first(const std::string& name11) const {
        size_t e = entry_of(name11);
        return uint16_t(image[e + 26] | image[e + 27] << 8);
    }
    void set_first(const std::string& name11, uint16_t cluster) {
        size_t e = entry_of(name11);
        image[e + 26] = uint8_t(cluster);
        image[e + 27] = uint8_t(cluster >> 8);
    }
    uint16_t next(uint16_t cluster) const {
        return uint16_t(image[fat + cluster * 2] | image[fat + cluster * 2 + 1] << 8);
    }
    void link(uint16_t cluster, uint16_t to) {
        for (unsigned c = 0; c < copies; ++c) {
            image[fat + c * fat_bytes + cluster * 2] = uint8_t(to);
            image[fat + c * fat_bytes + cluster * 2 + 1] = uint8_t(to >> 8);
        }
    }
    std::vector<uint16_t> chain(uint16_t from) const {
        std::vector<uint16_t> out;
        for (uint16_t c = from; c >= 2 && c < 0xFFF8 && out.size() < 70000; c = next(c)) out.push_back(c);
        return out;
    }
    void save() const { write_bytes(v.image, image); }
};

// A damaged FAT cross-links the checksum file with the shell. Replacing
// the checksum file frees only clusters that are its own: the shell reads
// back whole, and no file is left with a free cluster in its chain.
TEST(InstallOverCrossLinks, ReplacedFileFreesOnlyItsOwnClusters) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("mtype");
    std::vector<DiskFile> files = ms_dos_files();
    const std::string shell(30000, 'S');
    for (DiskFile& f : files)
        if (f.name == "COMMAND.COM") f.contents = shell;
    const std::string korvelt = "KORVELT DAT", command = "COMMAND COM";
    struct Case {
        const char* what;
        void (*damage)(Fat16&);
    } cases[] = {
        {"its chain runs on into the shell's",
         [](Fat16& f) {
             const std::vector<uint16_t> c = f.chain(f.first("COMMAND COM"));
             f.link(f.chain(f.first("KORVELT DAT")).back(), c[c.size() / 3]);
         }},
        {"its entry points into the shell's chain",
         [](Fat16& f) {
             const std::vector<uint16_t> c = f.chain(f.first("COMMAND COM"));
             f.set_first("KORVELT DAT", c[c.size() / 3]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SystemDisk disk = make_hard_disk(dir.file("hd.img"), files);
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        Fat16 fat(disk.volume);
        const std::vector<uint16_t> shell_chain = fat.chain(fat.first(command));
        ASSERT_GT(shell_chain.size(), 6u);
        c.damage(fat);
        fat.save();

        RunResult r = run_program({"-i"}, with(disk.env(), {{"KORVELT_CLOCK", "2030-01-01 00:00:00"}}), "y");
        EXPECT_EQ(r.out, INSTALLED);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mtype(disk.volume, "::/COMMAND.COM"), shell);
        EXPECT_EQ(Fat16(disk.volume).chain(fat.first(command)), shell_chain);
        std::string report;
        fsck_clean(disk.volume, &report);
        EXPECT_EQ(report.find("free cluster"), std::string::npos) << report;
        EXPECT_EQ(run_program({"-t"}, disk.env()).out, "KORVELT test: everything looks fine!\n");
    }
}

}   // namespace
