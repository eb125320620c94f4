// SPDX-License-Identifier: MIT
// A FAT volume from the input, served by the DOS kernel as drive C as a
// DOS that reads FAT32 serves it: the boot sector check, FAT chains (FAT32's
// FSInfo among what a commit writes), directories and the entries in them,
// searches, opens, reads, and files created, replaced and committed.
//
// Input: one byte naming the read request that fails (0: none), one byte
// whose value modulo 8 names the write request that fails, then the volume
// from its boot sector on; sectors past the input read as zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/memory_disk.h"
#include "pc/dos/dos_files.h"
#include "pc/dos/dos_search.h"
#include "pc/dos/drive_letters.h"
#include "pc/dos/truename.h"
#include "pc/fat/fat_file_system.h"
#include "platform/dos.h"

namespace {

constexpr int DRIVE_C = 2;
// Large enough for the smallest FAT32 (65525 clusters of one sector),
// small enough that no input makes a run slow.
constexpr uint32_t DEVICE_SECTORS = 69632;
constexpr int MAX_DEPTH = 6;
constexpr int MAX_ENTRIES = 400;
constexpr uint16_t READ_PIECE = 4096;
constexpr uint32_t MAX_FILE_BYTES = 65536;

struct Run {
    pc::DriveTable drives;
    pc::FileTable files;
    pc::DosClock clock{1995, 6, 15, 12, 30, 0};
    int entries = 0;
    std::string first_file;   // a file found in the root, to be replaced
    std::string first_dir;    // a subdirectory found, to create a file in
    // Listings are compared only when no read fails on purpose: such a
    // read fails once, and one listing would show it, the other not.
    bool oracle = false;
    size_t cluster_bytes = 0;   // as the boot sector gives it
};

// Reads a whole file; the contents, or false when any request failed.
bool read_file(Run& run, const std::string& path, std::vector<uint8_t>& out) {
    int handle = -1;
    if (run.files.open_read(run.drives, path, handle) != 0) return false;
    std::vector<uint8_t> piece(READ_PIECE);
    bool ok = true;
    while (out.size() < MAX_FILE_BYTES) {
        int n = run.files.read(handle, piece.data(), READ_PIECE);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n > READ_PIECE) __builtin_trap();   // more than was asked for
        out.insert(out.end(), piece.begin(), piece.begin() + n);
        if (n < READ_PIECE) break;
    }
    run.files.close(handle);
    return ok;
}

// What the drive shows: every entry found below `dir`, with its
// attributes, time, date and size, and each file's contents (or that it
// could not be read). Each file found is read.
using Listing = std::map<std::string, std::string>;

void walk(Run& run, const std::string& dir, int depth, Listing& out) {
    uint8_t dta[FIND_BUFFER_SIZE] = {};
    const uint16_t all = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY | ATTR_ARCHIVE;
    for (uint8_t err = pc::search_first(run.drives, dir + "*.*", all, dta); err == 0;
         err = pc::search_next(run.drives, dta)) {
        if (++run.entries > MAX_ENTRIES) return;
        const char* name = reinterpret_cast<const char*>(dta + FIND_NAME);
        if (!memchr(name, '\0', FIND_BUFFER_SIZE - FIND_NAME)) __builtin_trap();
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const std::string path = dir + name;
        std::string& shown = out[path];
        shown.assign(reinterpret_cast<const char*>(dta + FIND_ATTRIB), FIND_NAME - FIND_ATTRIB);
        if (dta[FIND_ATTRIB] & ATTR_DIRECTORY) {
            if (run.first_dir.empty()) run.first_dir = path;
            if (depth < MAX_DEPTH) walk(run, path + "\\", depth + 1, out);
            continue;
        }
        if (depth == 0 && run.first_file.empty()) run.first_file = path;
        std::vector<uint8_t> contents;
        shown += read_file(run, path, contents) ? "=" : "!";
        shown.append(contents.begin(), contents.end());
    }
}

Listing listing(Run& run) {
    Listing out;
    run.entries = 0;
    walk(run, "C:\\", 0, out);
    return out;
}

// On a damaged volume a file may lie in clusters that the FAT calls free,
// and a write that fails may have put its new data there first. A file
// that shows the same entry as before and, cluster for cluster, its old
// contents or a cluster of that data was changed by the damage, not by
// the write's rollback.
bool changed_by_free_clusters(const std::string& before, const std::string& after,
                              const std::vector<uint8_t>& data, size_t cluster) {
    const size_t head = FIND_NAME - FIND_ATTRIB + 1;
    if (before.size() != after.size() || before.compare(0, head, after, 0, head) != 0 || cluster == 0)
        return false;
    for (size_t at = head; at < after.size(); at += cluster) {
        const size_t n = std::min(cluster, after.size() - at);
        if (before.compare(at, n, after, at, n) == 0) continue;
        bool found = false;
        for (size_t from = 0; !found && from + n <= data.size(); from += cluster)
            found = memcmp(after.data() + at, data.data() + from, n) == 0;
        if (!found) return false;
    }
    return true;
}

// A file written and closed. Once the close commits it, it reads back as
// written (unless the read is the one that fails on purpose). When the
// close fails, the drive shows what it showed before, except that the file
// may already be the new one whole.
void write_file(Run& run, const std::string& path, size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 7);
    const Listing before = run.oracle ? listing(run) : Listing{};
    int handle = -1;
    if (run.files.create(run.drives, path, run.clock, handle) != 0) return;
    const bool written = run.files.write(handle, data.data(), uint16_t(size)) == int(size);
    const bool committed = run.files.close(handle) == 0 && written;
    std::vector<uint8_t> back;
    const bool readable = read_file(run, path, back);
    if (committed) {
        if ((readable || run.oracle) && back != data) __builtin_trap();
        return;
    }
    if (!run.oracle) return;
    Listing after = listing(run);
    Listing was = before;
    if (readable && back == data) {
        after.erase(path);
        was.erase(path);
    }
    for (auto& [name, shown] : after) {
        auto old = was.find(name);
        if (old != was.end() && changed_by_free_clusters(old->second, shown, data, run.cluster_bytes))
            shown = old->second;
    }
    if (after != was) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Run run;
    // Commits take a handful of writes: most inputs fail one of them.
    run.oracle = data[0] == 0;
    if (size > 2 + 13) run.cluster_bytes = size_t(data[2 + 13]) * 512;
    auto disk = std::make_unique<fuzz::MemoryDisk>(data + 2, size - 2, DEVICE_SECTORS, data[0], data[1] % 8);
    auto drive = std::make_unique<pc::Drive>();
    drive->kind = pc::DriveKind::ram;
    drive->files = pc::open_fat_volume(std::move(disk), pc::FatTypes::with_fat32);
    run.drives.drives[DRIVE_C] = std::move(drive);
    run.drives.current = run.drives.boot = DRIVE_C;

    std::string canonical;
    pc::truename(run.drives, "C:\\DOS\\..\\IO.SYS", canonical);

    uint8_t dta[FIND_BUFFER_SIZE] = {};
    pc::search_first(run.drives, "C:\\*.*", ATTR_VOLUME, dta);

    listing(run);
    write_file(run, "C:\\KORVELT.DAT", 1536, 1);
    if (!run.first_file.empty()) write_file(run, run.first_file, 5000, 2);
    if (!run.first_dir.empty()) write_file(run, run.first_dir + "\\NEW.TXT", 700, 3);
    listing(run);
    return 0;
}
