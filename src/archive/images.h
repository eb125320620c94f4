// SPDX-License-Identifier: MIT
// Which images a command works on: the paths a user names, one a line in a
// file, and the disks a directory holds, each disk once.
#pragma once

#include <string>
#include <vector>

namespace archive {

// A path as the user gave it, made absolute and without "." and ".."
// parts; a symbolic link is not followed, so the name stays the user's.
std::string absolute_path(const std::string& path);

// The paths of a file, one a line; "-" is standard input. Empty lines are
// passed over.
std::vector<std::string> paths_from(const std::string& file);

// The disk images under `dir`, sorted, each disk once: a file that another
// image names (a backing file, a data file, a VMDK descriptor's extent) is
// part of that disk and no disk of its own; the tree of `skip` is left out,
// and symbolic links are not followed. A raw file is taken for a disk
// when it has a floppy's size or a sector 0 that ends in 55AAh; a file of
// another format always. `reference_dirs` are the directories besides an
// image's own where the files it names may lie.
std::vector<std::string> walk_images(const std::string& dir, const std::string& skip,
                                     const std::vector<std::string>& reference_dirs);

}   // namespace archive
