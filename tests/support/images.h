// SPDX-License-Identifier: MIT
// Real FAT images built and inspected with dosfstools, mtools and sfdisk,
// so that tests check the emulation against tools this project did not
// write. Tools run with MTOOLS_SKIP_CHECK=1 and TZ=UTC0: a time given here
// is the time stored on the volume, and mdir shows it unchanged.
// Failures of a tool throw std::runtime_error with its command and output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/interfaces/file_system.h"
#include "pc/fat/fat_file_system.h"

namespace test {

struct ToolResult {
    int status = -1;   // exit status, or -1 when the tool did not run or end normally
    std::string out;
    std::string err;
};

// Runs argv[0], looked up on PATH and in the sbin directories.
ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = {});
// The same; throws unless the exit status is 0. Returns standard output.
std::string run_tool_ok(const std::vector<std::string>& argv, const std::string& input = {});

bool have_tool(const std::string& name);
// The names in `names` that are not installed, blank separated; empty when all are.
std::string missing_tools(const std::vector<std::string>& names);

// Skips the test unless every named tool is installed.
#define REQUIRE_TOOLS(...)                                                                \
    do {                                                                                  \
        const std::string missing_tools_ = ::test::missing_tools({__VA_ARGS__});          \
        if (!missing_tools_.empty()) GTEST_SKIP() << "not installed: " << missing_tools_; \
    } while (0)

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> to_bytes(const std::string& text);

// A FAT volume inside an image file, `offset` sectors of 512 bytes in.
struct Volume {
    std::string image;
    uint64_t offset = 0;
    // The "-i" argument of mtools: image@@byte offset.
    std::string mtools_image() const;
};

// A stored DOS time: the seconds are kept to two.
struct DosStamp {
    int year = 1995, month = 6, day = 15, hour = 12, minute = 30, second = 0;
    uint16_t dos_time() const { return uint16_t(hour << 11 | minute << 5 | second / 2); }
    uint16_t dos_date() const { return uint16_t((year - 1980) << 9 | month << 5 | day); }
};

// mkfs.fat -C: a floppy image of a standard size in KiB ("1440", "360", ...).
void make_floppy(const std::string& path, const std::string& kilobytes,
                 const std::vector<std::string>& mkfs_options = {});
// A zero-filled file of `bytes` bytes.
void make_blank(const std::string& path, uint64_t bytes);
// A zero-filled disk of cylinders x heads x sectors, partitioned by sfdisk
// reading `sfdisk_script` (e.g. "start=63, size=16065, type=6, bootable\n").
void make_partitioned_disk(const std::string& path, unsigned cylinders, unsigned heads, unsigned sectors,
                           const std::string& sfdisk_script);
// mkfs.fat --offset: a FAT volume of about `sectors` sectors (mkfs.fat
// rounds) at v.offset, with v.offset hidden sectors; options may override.
void format_at(const Volume& v, uint64_t sectors, const std::vector<std::string>& mkfs_options = {});

// Ready-made volumes: a floppy by mkfs.fat -C; a disk of 16 heads and 63
// sectors a track whose one FAT16 partition (type 6) runs from sector 63
// to the disk's end.
Volume floppy_volume(const std::string& path, const std::string& kilobytes);
Volume fat16_disk(const std::string& path, unsigned cylinders = 41);
// The same with one FAT32 partition (type 0Ch) of 512-byte clusters, as
// small as FAT32 can be.
Volume fat32_disk(const std::string& path);

// mcopy -m of a host file, keeping its modification time.
void mcopy(const Volume& v, const std::string& host_file, const std::string& dos_path);
// A file with these contents and this time, written through mcopy.
void put_file(const Volume& v, const std::string& dos_path, const std::string& contents,
              const DosStamp& stamp = {});
// mattrib with options such as {"+h", "+s", "-a"}.
void mattrib(const Volume& v, const std::vector<std::string>& options, const std::string& dos_path);
void mlabel(const Volume& v, const std::string& label);
void mmd(const Volume& v, const std::string& dos_path);
// mdir -a of a directory ("::/" the root), and its output.
std::string mdir_a(const Volume& v, const std::string& dos_dir = "::/");
std::string mtype(const Volume& v, const std::string& dos_path);
std::string minfo(const Volume& v);
// The attributes mattrib lists for the entries of a directory: the name
// as mattrib shows it (the long name when there is one) and the read-only,
// hidden, system and archive bits.
struct MattribEntry {
    std::string name;
    uint8_t attrib = 0;
};
std::vector<MattribEntry> mattrib_list(const Volume& v, const std::string& dos_dir = "::/");

// "NAME.EXT" in directory form, blank padded; "." and ".." as they are stored.
pc::DirName dos_name(const std::string& name);
// The other way round: "NAME.EXT", or "NAME" without an extension.
std::string dotted_name(const pc::DirName& name);

// One entry line of mdir output.
struct MdirEntry {
    std::string name;   // NAME.EXT as mdir would accept it, upper case, e.g. "IO.SYS", "SUB"
    bool directory = false;
    uint32_t size = 0;
    std::string date;   // YYYY-MM-DD
    std::string time;   // HH:MM
    bool operator==(const MdirEntry&) const = default;
};
std::vector<MdirEntry> parse_mdir(const std::string& output);

// The volume's FAT file system, read and written through a FileBlockDevice.
std::unique_ptr<pc::FatFileSystem> open_volume(const Volume& v);
// All of an open file's contents; throws on a read error.
std::string read_all(pc::OpenFile& file);

// fsck.fat -n of the volume; `report` gets its output. The volume is
// checked in a copy when it does not start at sector 0.
bool fsck_clean(const Volume& v, std::string* report = nullptr);

}   // namespace test
