// SPDX-License-Identifier: MIT
// The host files a machine is made of, known by device and inode: every
// file of every disk, the mapfiles, the RAM drives' images, the trace and
// the keep directory. A file has one role: an image that is also a base,
// or a trace that is an image, would let one role write what another
// reads. Whatever opens a host file on DOS's behalf asks here first.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace pc {

struct OwnFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::string owner;   // the setting: KORVELT_HD0, KORVELT_TRACE
    std::string what;    // as a line says it: "the image of KORVELT_HD0"
};

class OwnFiles {
public:
    // Takes the file for `owner` as `what`. When another owner or role has
    // it already, that one, and nothing is taken.
    std::optional<OwnFile> claim(const struct stat& st, const std::string& owner, const std::string& what) {
        if (const OwnFile* had = find(st.st_dev, st.st_ino)) {
            if (had->owner == owner && had->what == what) return std::nullopt;
            return *had;
        }
        files_.push_back({st.st_dev, st.st_ino, owner, what});
        return std::nullopt;
    }

    const OwnFile* find(dev_t device, ino_t inode) const {
        for (const OwnFile& f : files_)
            if (f.device == device && f.inode == inode) return &f;
        return nullptr;
    }
    bool owns(const struct stat& st) const { return find(st.st_dev, st.st_ino) != nullptr; }

    // The directory whose files are kept evidence.
    void set_keep_directory(const struct stat& st) {
        keep_ = OwnFile{st.st_dev, st.st_ino, "KORVELT_KEEP", ""};
    }
    bool is_keep_directory(const struct stat& st) const {
        return keep_ && keep_->device == st.st_dev && keep_->inode == st.st_ino;
    }

private:
    std::vector<OwnFile> files_;
    std::optional<OwnFile> keep_;
};

}   // namespace pc
