// SPDX-License-Identifier: MIT
#include "pc/fat/fat_volume.h"

#include <algorithm>
#include <array>

#include "platform/pc_constants.h"

namespace pc::fat {

uint8_t Volume::check() {
    if (checked_) return verdict_;
    std::array<uint8_t, SECTOR_SIZE> sector{};
    verdict_ = io_.read(0, 1, sector.data());
    if (verdict_ == DOS_OK) {
        verdict_ = read_layout(sector.data(), io_.device_sectors(), layout_, types_);
        bpb_refused_ = verdict_ != DOS_OK;
    }
    checked_ = true;
    return verdict_;
}

uint8_t Volume::table(FatTable*& out) {
    if (uint8_t err = check()) return err;
    if (!table_.attached()) {
        table_.attach(io_, layout_);
        if (layout_.fs_info) table_.attach_fs_info(layout_.fs_info);
    }
    out = &table_;
    return DOS_OK;
}

uint8_t Volume::available_clusters(uint32_t wanted, uint32_t& out) {
    FatTable* fat = nullptr;
    if (uint8_t err = table(fat)) return err;
    uint32_t free = 0;
    const uint32_t enough = wanted > UINT32_MAX - promised_clusters ? UINT32_MAX : promised_clusters + wanted;
    if (uint8_t err = fat->free_count(free, enough)) return err;
    out = free > promised_clusters ? std::min(free - promised_clusters, wanted) : 0;
    return DOS_OK;
}

std::map<uint32_t, uint32_t>& Volume::end_cache() {
    if (ends_generation_ != io_.generation()) {
        ends_.clear();
        ends_generation_ = io_.generation();
    }
    return ends_;
}

uint8_t Volume::dir_id(uint32_t cluster, uint16_t& id) {
    if (uint8_t err = check()) return err;
    if (!layout_.fat32()) {
        if (cluster > 0xFFFF) return DOS_GENERAL_FAILURE;
        id = uint16_t(cluster);
        return DOS_OK;
    }
    if (cluster == 0 || cluster == layout_.root_cluster) {
        id = 0;
        return DOS_OK;
    }
    if (auto known = dir_ids_.find(cluster); known != dir_ids_.end()) {
        id = known->second;
        return DOS_OK;
    }
    if (dir_clusters_.size() >= 0xFFFF) return DOS_GENERAL_FAILURE;
    dir_clusters_.push_back(cluster);
    id = uint16_t(dir_clusters_.size());
    dir_ids_.emplace(cluster, id);
    return DOS_OK;
}

uint32_t Volume::dir_cluster(uint16_t id) const {
    if (!layout_.fat32()) return id;
    if (id == 0) return layout_.root_cluster;
    return id <= dir_clusters_.size() ? dir_clusters_[id - 1] : 0;
}

}   // namespace pc::fat
