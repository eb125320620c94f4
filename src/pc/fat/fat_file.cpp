// SPDX-License-Identifier: MIT
#include "pc/fat/fat_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/common/report.h"
#include "pc/fat/fat_reach.h"
#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc::fat {

namespace {

uint32_t clip_count(uint32_t pos, uint32_t count, uint32_t size) {
    if (pos >= size) return 0;
    return std::min({count, size - pos, uint32_t(INT_MAX)});
}

bool not_a_label(const RawEntry& raw) { return !(raw[DIR_Attr] & ATTR_VOLUME); }

}   // namespace

// Whole sectors go straight into the caller's buffer, as many in one
// request as lie in consecutive clusters; only the part of a sector at
// either end of the range goes through a sector of its own.
int FileReader::read(uint32_t pos, uint8_t* buffer, uint32_t count) {
    count = clip_count(pos, count, size_);
    if (count == 0) return 0;
    Volume& v = *volume_;
    if (v.check()) return -1;
    const Layout& l = v.layout();
    const uint32_t end = pos + count;
    // A chain that ends before the size does is a damaged file, not a short one.
    if ((end - 1) / l.cluster_bytes() >= chain_.size()) return -1;
    for (uint32_t at = pos; at < end;) {
        const uint32_t index = at / l.cluster_bytes();
        const uint32_t in_cluster = at % l.cluster_bytes();
        const uint32_t lba = l.cluster_sector(chain_[index]) + in_cluster / SECTOR_SIZE;
        uint8_t* out = buffer + (at - pos);
        const uint32_t whole = at % SECTOR_SIZE == 0 ? (end - at) / SECTOR_SIZE : 0;
        if (whole == 0) {
            uint8_t sector[SECTOR_SIZE];
            const uint32_t take = std::min(SECTOR_SIZE - at % SECTOR_SIZE, end - at);
            if (v.io().read(lba, 1, sector)) return -1;
            memcpy(out, sector + at % SECTOR_SIZE, take);
            at += take;
            continue;
        }
        uint32_t sectors = (l.cluster_bytes() - in_cluster) / SECTOR_SIZE;
        for (uint32_t next = index + 1;
             sectors < whole && next < chain_.size() && chain_[next] == chain_[next - 1] + 1; ++next)
            sectors += l.sectors_per_cluster;
        sectors = std::min(sectors, whole);
        if (v.io().read(lba, sectors, out)) return -1;
        at += sectors * SECTOR_SIZE;
    }
    return int(count);
}

uint8_t FileReader::commit(uint16_t, uint16_t) { return DOS_ACCESS_DENIED; }

FileWriter::~FileWriter() { give_back_promise(); }

void FileWriter::give_back_promise() {
    volume_->promised_clusters -= promised_;
    promised_ = 0;
}

int FileWriter::read(uint32_t pos, uint8_t* buffer, uint32_t count) {
    count = clip_count(pos, count, size());
    if (count) memcpy(buffer, data_.data() + pos, count);
    return int(count);
}

// Room is promised at write time, so that a full disk shows as a short
// write and never as a failed commit.
int FileWriter::write(uint32_t pos, const uint8_t* buffer, uint32_t count) {
    if (done_ || volume_->check()) return -1;
    count = std::min({count, UINT32_MAX - pos, uint32_t(INT_MAX)});
    if (count == 0) return 0;
    const uint64_t cluster = volume_->layout().cluster_bytes();
    uint64_t end = uint64_t(pos) + count;
    const uint64_t need = (end + cluster - 1) / cluster;
    if (need > promised_) {
        uint32_t available = 0;
        if (volume_->available_clusters(uint32_t(std::min<uint64_t>(need - promised_, UINT32_MAX)),
                                        available))
            return -1;
        const uint32_t more = uint32_t(std::min<uint64_t>(need - promised_, available));
        promised_ += more;
        volume_->promised_clusters += more;
    }
    end = std::min(end, promised_ * cluster);
    if (end <= pos) return 0;
    if (data_.size() < end) data_.resize(end);
    memcpy(data_.data() + pos, buffer, end - pos);
    return int(end - pos);
}

// Where the entry goes: over the file it replaces, else in the lowest free
// slot; a full subdirectory grows by a cluster (`dir_cluster`), a full root
// cannot.
uint8_t FileWriter::place_entry(FatTable& fat, const Directory& d, uint32_t& index, RawEntry& raw,
                                std::vector<uint32_t>& old_chain, std::vector<uint32_t>& dir_cluster) {
    raw.fill(0);
    old_chain.clear();
    dir_cluster.clear();
    int existing = file_.existing;
    if (existing < 0) {
        // Another handle may have committed a file of this name since this
        // one was created: it is replaced, as a create now would replace it,
        // rather than given a second entry of the same name.
        bool found = false;
        uint32_t at = 0;
        if (uint8_t err = find_entry(*volume_, d, file_.name, not_a_label, at, raw, found)) return err;
        if (found && (raw[DIR_Attr] & ATTR_DIRECTORY)) return DOS_ACCESS_DENIED;
        if (found) existing = int(at);
        raw.fill(0);
    }
    if (existing >= 0 && uint32_t(existing) < d.entries) {
        index = uint32_t(existing);
        if (uint8_t err = read_entry(*volume_, d, index, raw)) return err;
        if (classify(raw) == Slot::entry && !(raw[DIR_Attr] & (ATTR_DIRECTORY | ATTR_VOLUME)))
            return clusters_to_free(*volume_, fat, d, index, raw, old_chain);
        raw.fill(0);
    }
    bool found = false;
    if (uint8_t err = find_free_slot(*volume_, d, index, found)) return err;
    if (found) return DOS_OK;
    if (d.fixed || d.entries + ENTRIES_PER_SECTOR > 0x10000) return DOS_ACCESS_DENIED;
    uint32_t available = 0;
    if (uint8_t err = volume_->available_clusters(1, available)) return err;
    if (available == 0) return DOS_ACCESS_DENIED;
    if (uint8_t err = fat.claim(1, dir_cluster)) return err;
    if (uint8_t err = fat.set(d.clusters.back(), dir_cluster[0])) return err;
    index = d.entries;
    return DOS_OK;
}

uint8_t FileWriter::write_data(const std::vector<uint32_t>& clusters,
                               const std::vector<uint32_t>& dir_cluster) {
    const Layout& l = volume_->layout();
    std::vector<uint8_t> buffer(l.cluster_bytes());
    for (size_t i = 0; i < clusters.size(); ++i) {
        const size_t from = i * l.cluster_bytes();
        const size_t n = std::min<size_t>(l.cluster_bytes(), data_.size() - from);
        std::fill(buffer.begin(), buffer.end(), 0);
        memcpy(buffer.data(), data_.data() + from, n);
        if (uint8_t err =
                volume_->io().write(l.cluster_sector(clusters[i]), l.sectors_per_cluster, buffer.data()))
            return err;
    }
    if (dir_cluster.empty()) return DOS_OK;
    std::fill(buffer.begin(), buffer.end(), 0);
    return volume_->io().write(l.cluster_sector(dir_cluster[0]), l.sectors_per_cluster, buffer.data());
}

// A commit that cannot finish takes its chain back out of the FAT, so
// that the volume is as it was before.
static uint8_t take_back(Volume& v, FatTable& fat, uint8_t err) {
    if (fat.undo_flush(v.io()) == DOS_OK) (void)v.io().flush();
    return err;
}

// The order keeps the old file whole until the new one is complete on
// disk: data, then the chain in every FAT copy, then the entry, and only
// then are the old clusters freed; each step is on the disk (flushed)
// before the next one points at it. A failure before the entry is
// switched puts back what the commit wrote, as far as the disk lets it.
namespace {

std::string dos_error_text(uint8_t error) {
    switch (error) {
        case DOS_WRITE_PROTECTED: return "the disk is write-protected";
        case DOS_READ_FAULT: return "a read failed";
        case DOS_GENERAL_FAILURE: return "a write failed";
        case DOS_ACCESS_DENIED: return "access denied";
    }
    char text[32];
    std::snprintf(text, sizeof text, "DOS error %02Xh", error);
    return text;
}

// The file's new contents are committed; only the space its old ones took
// is lost until a file system check frees it.
void report_unfreed(const DirName& name, uint8_t error) {
    std::string shown;
    for (size_t i = 0; i < name.size(); ++i) {
        if (i == 8) shown += '.';
        if (name[i] != ' ') shown += char(name[i]);
    }
    if (!shown.empty() && shown.back() == '.') shown.pop_back();
    report("the old clusters of " + shown + " were not freed (" + dos_error_text(error) +
           "): they stay lost until fsck.fat frees them");
}

}   // namespace

uint8_t FileWriter::commit(uint16_t time, uint16_t date) {
    if (done_) return DOS_ACCESS_DENIED;
    FatTable* fat = nullptr;
    if (uint8_t err = volume_->table(fat)) return err;
    Directory d;
    if (uint8_t err = open_directory(*volume_, file_.dir, d)) return err;

    uint32_t index = 0;
    RawEntry raw;
    std::vector<uint32_t> old_chain, dir_cluster, clusters;
    uint8_t err = place_entry(*fat, d, index, raw, old_chain, dir_cluster);
    const uint32_t cluster = volume_->layout().cluster_bytes();
    if (!err) err = fat->claim(uint32_t((data_.size() + cluster - 1) / cluster), clusters);
    if (!err) err = write_data(clusters, dir_cluster);
    if (!err) err = volume_->io().flush();
    if (!err) err = fat->flush(volume_->io());
    if (err) {
        fat->discard();
        return err;
    }
    if (uint8_t err = volume_->io().flush()) return take_back(*volume_, *fat, err);

    // The slot as it was, to be put back: a slot in a cluster the directory
    // grows by held nothing.
    RawEntry before{};
    if (dir_cluster.empty()) err = read_entry(*volume_, d, index, before);
    if (err) return take_back(*volume_, *fat, err);
    store_name(raw, file_.name);
    raw[DIR_Attr] = file_.attrib;
    put16(raw.data() + DIR_WrtTime, time);
    put16(raw.data() + DIR_WrtDate, date);
    set_first_cluster(raw, clusters.empty() ? 0 : clusters[0], volume_->layout().type);
    put32(raw.data() + DIR_FileSize, uint32_t(data_.size()));
    if (!dir_cluster.empty()) d.clusters.push_back(dir_cluster[0]);
    err = write_entry(*volume_, d, index, raw);
    if (!err) err = volume_->io().flush();
    if (err) {
        if (dir_cluster.empty()) (void)write_entry(*volume_, d, index, before);
        return take_back(*volume_, *fat, err);
    }

    done_ = true;
    give_back_promise();
    if (old_chain.empty()) return DOS_OK;
    // The entry describes the new file now, so the close has succeeded
    // whatever follows: old clusters that cannot be freed are lost clusters,
    // as after a crash at this point, and the error stream says so.
    uint8_t freed = fat->release(old_chain);
    if (!freed) freed = fat->flush(volume_->io());
    if (!freed) freed = volume_->io().flush();
    if (freed) report_unfreed(file_.name, freed);
    return DOS_OK;
}

}   // namespace pc::fat
