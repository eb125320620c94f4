// SPDX-License-Identifier: MIT
#include "archive/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <utility>

#include "archive/catalogue.h"
#include "pc/common/floppy_formats.h"
#include "pc/disk/image_chain.h"
#include "pc/disk/image_format.h"

namespace archive {

namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// A raw file that looks like a disk rather than any other file.
bool looks_like_raw_disk(int fd, uint64_t size) {
    if (size < SECTOR_SIZE || size % SECTOR_SIZE) return false;
    if (pc::floppy_format(size)) return true;
    uint8_t signature[2];
    return ::pread(fd, signature, 2, 510) == 2 && signature[0] == 0x55 && signature[1] == 0xAA;
}

}   // namespace

std::string absolute_path(const std::string& path) {
    std::error_code error;
    return fs::absolute(path, error).lexically_normal().string();
}

std::vector<std::string> paths_from(const std::string& file) {
    std::ifstream named;
    if (file != "-") {
        named.open(file);
        if (!named) throw Stop("cannot read " + file);
    }
    std::istream& in = file == "-" ? std::cin : named;
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> walk_images(const std::string& dir, const std::string& skip,
                                     const std::vector<std::string>& reference_dirs) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) throw Stop("cannot walk " + dir + ": not a directory");
    pc::ChainRules rules{reference_dirs};
    std::vector<std::pair<std::string, FileId>> found;
    std::set<FileId> parts;
    auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, error);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::directory_entry& e = *it;
        if (e.is_symlink(error)) continue;
        if (e.is_directory(error)) {
            if (fs::equivalent(e.path(), skip, error)) it.disable_recursion_pending();
            continue;
        }
        if (!e.is_regular_file(error)) continue;
        const std::string path = absolute_path(e.path().string());
        std::string why;
        pc::UniqueFd fd;
        auto format = pc::recognise_image_file(path, why, &fd);
        struct stat st {};
        if (fd)
            ::fstat(fd.get(), &st);
        else
            ::stat(path.c_str(), &st);
        const FileId id{st.st_dev, st.st_ino};
        // A file that claims a format it does not hold is an image still:
        // its check says why it cannot be read.
        if (!format) {
            found.push_back({path, id});
            continue;
        }
        if (format->name == "raw") {
            if (looks_like_raw_disk(fd.get(), uint64_t(st.st_size))) found.push_back({path, id});
            continue;
        }
        found.push_back({path, id});
        if (format->direct) continue;
        auto chain =
            pc::open_image_chain(std::move(fd), path, *format, rules, std::chrono::milliseconds(0), why);
        if (!chain) continue;
        for (const pc::ChainFile& f : chain->files)
            if (!f.role.empty() && f.role != "image") parts.insert({f.st.st_dev, f.st.st_ino});
    }
    std::vector<std::string> out;
    for (const auto& [path, id] : found)
        if (!parts.count(id)) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

}   // namespace archive
