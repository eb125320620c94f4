// SPDX-License-Identifier: MIT
#include "pc/disk/open_disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pc/common/nbd_uri.h"
#include "pc/common/unique_fd.h"
#include "pc/disk/disk_image.h"
#include "pc/disk/image_chain.h"
#include "pc/disk/image_format.h"
#include "pc/disk/image_reader.h"
#include "pc/disk/nbd_client.h"
#include "pc/disk/qemu_nbd.h"

namespace pc {

namespace {

// "its backing file '/x/base.img'", or the image's own name.
std::string role_words(const ChainFile& f) {
    return f.role == "image" ? "'" + f.path + "'" : "its " + f.role + " '" + f.path + "'";
}

std::string owner_words(const std::string& role, const std::string& setting) {
    if (role == "extent") return "an extent of " + setting;
    return "the " + role + " of " + setting;
}

// Each file of the chain becomes the setting's, or the disk is refused.
std::optional<std::string> claim(const ImageChain& chain, const DiskOptions& options) {
    if (!options.own_files) return std::nullopt;
    for (const ChainFile& f : chain.files) {
        if (f.role.empty()) continue;
        if (auto other =
                options.own_files->claim(f.st, options.setting, owner_words(f.role, options.setting)))
            return role_words(f) + " is " + other->what + " too";
    }
    return std::nullopt;
}

}   // namespace

std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error) {
    if (is_nbd_uri(path)) return NbdDisk::open(path, error);
    auto fail = [&](const std::string& why) {
        error = "cannot open '" + path + "': " + why;
        return nullptr;
    };
    // One open serves the setting's check, the format's test, the chain
    // and, for a direct image, the disk.
    UniqueFd fd = options.opened && *options.opened ? std::move(*options.opened)
                                                    : open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY);
    if (!fd) return fail(std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Named raw, the file is the disk, byte for byte: nothing in it is asked.
    if (options.format == "raw")
        return DiskImage::open(std::move(fd), path, raw_format(), options.lock_wait, error);
    std::string why;
    auto format = recognise_image(uint64_t(st.st_size), read_at_fd(fd.get()), why);
    if (!format) return fail(why);
    if (options.format) {
        if (format->name != *options.format)
            return fail("it is " + format->what + ", not a " + *options.format + " image (" +
                        options.setting + "_FORMAT)");
    } else if (auto wrong = not_a_file_of(*format, uint64_t(st.st_size), read_at_fd(fd.get()))) {
        return fail("its first sector reads as " + *wrong + ", but the file is no " + format->name +
                    " image; to test and repair it as the raw disk it is, set " + options.setting +
                    "_FORMAT=raw");
    }
    // Raw images and fixed VHDs keep the direct path: nothing started, no
    // socket, nothing more than the file's own reads.
    if (format->direct) return DiskImage::open(std::move(fd), path, *format, options.lock_wait, error);
    ChainRules rules{options.reference_dirs};
    auto chain = open_image_chain(std::move(fd), path, *format, rules, options.lock_wait, why);
    if (!chain) return fail(why);
    if (auto taken = claim(*chain, options)) return fail(*taken);
    QemuNbdOptions served;
    served.lock_wait = options.lock_wait;
    return ImageReader::open(std::move(*chain), *format, served, error);
}

}   // namespace pc
