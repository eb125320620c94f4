// SPDX-License-Identifier: MIT
#include "pc/fat/fat_file_system.h"

#include <vector>

#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_file.h"
#include "pc/fat/fat_volume.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

using namespace fat;

// Names are compared as all 11 bytes, so these are padded with spaces as in an entry.
const DirName DOT = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const DirName DOT_DOT = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Looks at the attributes alone; callers make sure first, through live_entry, that the slot is in
// use.
bool is_file(const RawEntry& raw) { return !(raw[DIR_Attr] & (ATTR_DIRECTORY | ATTR_VOLUME)); }

}   // namespace

uint8_t FatFileSystem::check() { return volume_->check(); }

std::string FatFileSystem::check_failure() const {
    return volume_->bpb_refused() ? "its boot record does not hold a valid BPB" : "";
}

// The layout is consulted only after check succeeds, so a volume that fails it answers false.
bool FatFileSystem::is_fat32() { return volume_->check() == DOS_OK && volume_->layout().fat32(); }

bool FatFileSystem::read_only() const { return false; }

uint8_t FatFileSystem::child_dir(uint16_t dir, const DirName& name, uint16_t& out) {
    Directory d;
    if (uint8_t err = open_directory(*volume_, dir, d)) return err;
    uint32_t index = 0;
    RawEntry raw;
    bool found = false;
    if (uint8_t err = find_entry(*volume_, d, name, is_subdirectory, index, raw, found)) return err;
    if (!found) return DOS_PATH_NOT_FOUND;
    const uint32_t cluster = first_cluster(raw, volume_->layout().type);
    // A ".." that holds cluster 0 means the parent is the root, whose id is 0. This has to come
    // before the range check, which is for real clusters.
    if (name == DOT_DOT && cluster == 0) {
        out = 0;
        return DOS_OK;
    }
    const uint32_t self = volume_->dir_cluster(dir);
    if (name == DOT) {
        // A "." must lead back to the directory that holds it; anything else is damage, not
        // another directory to enter.
        if (cluster != self) return DOS_GENERAL_FAILURE;
        out = dir;
        return DOS_OK;
    }
    // Cluster 0 would be the root and the directory itself a cycle; so
    // would FAT32's root cluster, but from "..".
    FatTable* fat = nullptr;
    if (uint8_t err = volume_->table(fat)) return err;
    if (!fat->in_range(cluster) || cluster == self) return DOS_GENERAL_FAILURE;
    if (cluster == volume_->layout().root_cluster && name != DOT_DOT) return DOS_GENERAL_FAILURE;
    return volume_->dir_id(cluster, out);
}

// A search asks for every slot in turn: the directory's chain is followed
// once, not for each of them, so that a search is linear in its size.
uint8_t FatFileSystem::directory(uint16_t id, const Directory*& out) {
    // Kept chains are good for one generation of the volume's io only; when the number has
    // changed, all of them are dropped and read again.
    if (directories_generation_ != volume_->io().generation()) {
        directories_.clear();
        directories_generation_ = volume_->io().generation();
    }
    auto known = directories_.find(id);
    if (known == directories_.end()) {
        Directory d;
        // A directory that fails to open is not kept, so the next call tries again.
        if (uint8_t err = open_directory(*volume_, id, d)) return err;
        known = directories_.emplace(id, std::move(d)).first;
    }
    // The pointer leads into the map and dies when a later call clears it, so callers use it at
    // once or copy the directory, as live_entry does.
    out = &known->second;
    return DOS_OK;
}

uint8_t FatFileSystem::slot(uint16_t dir, uint16_t index, Slot& kind, DirEntry& out) {
    const Directory* d = nullptr;
    uint32_t end = 0;
    if (uint8_t err = directory(dir, d)) return err;
    if (uint8_t err = end_index(*volume_, *d, end)) return err;
    out = DirEntry{};
    kind = Slot::end;
    // Past the end is no error: the caller gets Slot::end and a blank entry. Slots after the first
    // 00h entry are never read, whatever they hold.
    if (index >= end) return DOS_OK;
    RawEntry raw;
    if (uint8_t err = read_entry(*volume_, *d, index, raw)) return err;
    kind = classify(raw);
    if (kind == Slot::entry) out = decode(raw);
    return DOS_OK;
}

uint8_t FatFileSystem::open(uint16_t dir, uint16_t index, std::unique_ptr<OpenFile>& out) {
    Directory d;
    RawEntry raw;
    if (uint8_t err = live_entry(dir, index, d, raw)) return err;
    if (!is_file(raw)) return DOS_ACCESS_DENIED;
    // A damaged chain is kept up to the damage: the reads that need
    // more fail. A FAT sector that cannot be read fails the open.
    std::vector<uint32_t> chain;
    // First cluster 0 means no chain, which is how commit stores an empty file. If the size is not
    // 0 all the same, the open succeeds and reads within that size return -1.
    if (const uint32_t first = first_cluster(raw, volume_->layout().type)) {
        FatTable* fat = nullptr;
        if (uint8_t err = volume_->table(fat)) return err;
        const uint8_t err = fat->chain(first, chain);
        if (err && err != DOS_GENERAL_FAILURE) return err;
    }
    out = std::make_unique<FileReader>(volume_, decode(raw).size, std::move(chain));
    return DOS_OK;
}

// Nothing is written to the directory here. room_for only refuses early what could not be stored
// now; the slot is chosen at commit, by place_entry, which looks again.
uint8_t FatFileSystem::create(uint16_t dir, const DirName& name, int existing, uint8_t attrib,
                              std::unique_ptr<OpenFile>& out) {
    if (uint8_t err = room_for(dir, existing)) return err;
    out = std::make_unique<FileWriter>(volume_, NewFile{dir, name, existing, attrib});
    return DOS_OK;
}

// Fills `d` and `raw` only for a slot in use; one past the end, deleted or part of a long name is
// DOS_FILE_NOT_FOUND.
uint8_t FatFileSystem::live_entry(uint16_t dir, uint16_t index, Directory& d, RawEntry& raw) {
    uint32_t end = 0;
    const Directory* known = nullptr;
    if (uint8_t err = directory(dir, known)) return err;
    d = *known;
    if (uint8_t err = end_index(*volume_, d, end)) return err;
    if (index >= end) return DOS_FILE_NOT_FOUND;
    if (uint8_t err = read_entry(*volume_, d, index, raw)) return err;
    return classify(raw) == Slot::entry ? DOS_OK : DOS_FILE_NOT_FOUND;
}

uint8_t FatFileSystem::room_for(uint16_t dir, int existing) {
    Directory d;
    RawEntry raw;
    if (existing >= 0) {
        // live_entry takes a 16-bit index: 65536 would wrap to 0 and the wrong slot would be
        // checked.
        if (existing > 0xFFFF) return DOS_ACCESS_DENIED;
        // A slot to be replaced that is no longer in use is reported as access denied; disk errors
        // pass through unchanged.
        if (uint8_t err = live_entry(dir, uint16_t(existing), d, raw))
            return err == DOS_FILE_NOT_FOUND ? uint8_t(DOS_ACCESS_DENIED) : err;
        return is_file(raw) ? uint8_t(DOS_OK) : uint8_t(DOS_ACCESS_DENIED);
    }
    if (uint8_t err = open_directory(*volume_, dir, d)) return err;
    uint32_t index = 0, available = 0;
    bool found = false;
    if (uint8_t err = find_free_slot(*volume_, d, index, found)) return err;
    if (found) return DOS_OK;
    // A fixed root cannot grow. Any other full directory needs one free cluster to grow by, which
    // is only looked for here and claimed at commit.
    if (d.fixed) return DOS_ACCESS_DENIED;
    if (uint8_t err = volume_->available_clusters(1, available)) return err;
    return available ? uint8_t(DOS_OK) : uint8_t(DOS_ACCESS_DENIED);
}

std::unique_ptr<FileSystem> open_fat_volume(std::unique_ptr<BlockDevice> device) {
    // The volume is shared because each open file holds it too, so it outlives the file system
    // while a file is still open.
    return std::make_unique<FatFileSystem>(std::make_shared<Volume>(std::move(device)));
}

std::unique_ptr<FileSystem> open_fat_volume(std::unique_ptr<BlockDevice> device, FatTypes types) {
    return std::make_unique<FatFileSystem>(std::make_shared<Volume>(std::move(device), types));
}

}   // namespace pc
