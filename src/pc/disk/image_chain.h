// SPDX-License-Identifier: MIT
// Every host file an image is made of, decided by the program itself: the
// image, its backing files, a qcow2's external data file, a VMDK
// descriptor's extents. An image is hostile input, so what it names is read
// here and never by qemu: each reference must be a regular file inside the
// referring image's own directory tree (or a directory a setting admits),
// reached without a symbolic link or a ".." out of it; protocols, json:
// names, devices, FIFOs and sockets are refused. Each file is opened once,
// here, and qemu-nbd gets the descriptors, named /dev/fd/N in block options
// that spell out every node, so that it probes and follows nothing itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pc/common/unique_fd.h"
#include "pc/disk/image_format.h"

namespace pc {

// qemu-nbd's first descriptor of the chain's files, after its socket (3).
constexpr int CHAIN_FIRST_FD = 4;

struct ChainFile {
    UniqueFd fd;
    std::string path;   // the setting's name for the image; absolute for the rest
    std::string role;   // "image", "backing file", "data file", "extent"; empty: a copy of ours
    struct stat st {};
    std::string format;   // for the images of the chain: qemu's driver name
};

struct ImageChain {
    // The image first, then every file it reaches, and the private copies
    // of VMDK descriptors, which name their extents by descriptor.
    std::vector<ChainFile> files;
    // qemu's block options for the whole chain as a json: name, with file i
    // named /dev/fd/(CHAIN_FIRST_FD + i), where qemu-nbd gets it.
    std::string options() const;
    // The same with every file by its path, for a command a user runs.
    std::string options_by_path() const;

    struct Node;
    std::vector<Node> nodes;   // nodes[0] is the image
};

struct ImageChain::Node {
    std::string driver;
    size_t file = 0;                   // into files; for a VMDK descriptor, its copy
    size_t named_file = 0;             // the file a user would name (the descriptor itself)
    bool takes_backing = false;        // the driver has backing files
    std::optional<size_t> backing;     // into nodes
    std::optional<size_t> data_file;   // into files
};

struct ChainRules {
    std::vector<std::string> reference_dirs;   // absolute, resolved
};

// The chain of the image open as `image` (named `path` by its setting) in
// `format`, as told from its header or named by a setting. None and one
// line (without the variable name) when a reference is refused or a file
// cannot be opened. Backing files are held locked for reading here, with
// the locks QEMU honours, so that no other process writes a base under
// its overlay; the files qemu writes are locked by qemu-nbd.
std::optional<ImageChain> open_image_chain(UniqueFd image, const std::string& path, const ImageFormat& format,
                                           const ChainRules& rules, std::chrono::milliseconds lock_wait,
                                           std::string& error);

}   // namespace pc
