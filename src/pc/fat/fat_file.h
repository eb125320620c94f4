// SPDX-License-Identifier: MIT
// Files of a FAT volume: one read through its cluster chain, and one being
// written, whose contents stay in memory until commit puts them on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_volume.h"
#include "pc/interfaces/file_system.h"

namespace pc::fat {

class FileReader : public OpenFile {
public:
    // `chain` the clusters that could be followed, which may end before
    // the size does.
    FileReader(std::shared_ptr<Volume> volume, uint32_t size, std::vector<uint32_t> chain)
        : volume_(std::move(volume)), size_(size), chain_(std::move(chain)) {}
    uint32_t size() const override { return size_; }
    int read(uint32_t pos, uint8_t* buffer, uint32_t count) override;
    int write(uint32_t, const uint8_t*, uint32_t) override { return -1; }
    uint8_t commit(uint16_t, uint16_t) override;

private:
    std::shared_ptr<Volume> volume_;
    uint32_t size_;
    std::vector<uint32_t> chain_;
};

// What a new file is to become; `existing` its slot when it replaces one.
struct NewFile {
    uint16_t dir = 0;
    DirName name{};
    int existing = -1;
    uint8_t attrib = 0;
};

class FileWriter : public OpenFile {
public:
    FileWriter(std::shared_ptr<Volume> volume, const NewFile& file)
        : volume_(std::move(volume)), file_(file) {}
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    uint32_t size() const override { return uint32_t(data_.size()); }
    int read(uint32_t pos, uint8_t* buffer, uint32_t count) override;
    int write(uint32_t pos, const uint8_t* buffer, uint32_t count) override;
    uint8_t commit(uint16_t time, uint16_t date) override;

private:
    uint8_t place_entry(FatTable& fat, const Directory& d, uint32_t& index, RawEntry& raw,
                        std::vector<uint32_t>& old_chain, std::vector<uint32_t>& dir_cluster);
    uint8_t write_data(const std::vector<uint32_t>& clusters, const std::vector<uint32_t>& dir_cluster);
    void give_back_promise();

    std::shared_ptr<Volume> volume_;
    NewFile file_;
    std::vector<uint8_t> data_;
    uint32_t promised_ = 0;   // clusters held for data_
    bool done_ = false;
};

}   // namespace pc::fat
