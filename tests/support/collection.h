// SPDX-License-Identifier: MIT
// A collection of disk images as an archive holds them: floppies and hard
// disks of MS-DOS and PC DOS, in every format the emulated PC reads, each
// disk with a serial number and disk signature of its own; and the changes
// an archivist meets, made to an image's disk in its own format.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/system_disk.h"

namespace test {

// How one image is stored.
struct ImageKind {
    const char* name;   // for messages: "qcow2 hard disk"
    bool floppy;
    bool pc_dos;
    std::vector<std::string> convert;   // qemu-img convert options; empty: raw
    const char* special = "";           // "bochs" (written here), "overlay" (qcow2 over a raw base)
};

// Twenty kinds, every format and both kinds of disk among them.
const std::vector<ImageKind>& image_kinds();

struct CollectionImage {
    std::string path;                 // what a disk setting names
    std::vector<std::string> files;   // every file the disk is made of, the image first
    const ImageKind* kind;
    unsigned number;   // its identity
    std::string raw;   // the disk's bytes, a raw image kept beside the collection
};

class Collection {
public:
    // `count` images in `dir`/images, the image i of kind i modulo 20 and
    // of identity i; their raw disks in `dir`/raw.
    Collection(const std::string& dir, size_t count);

    const std::vector<CollectionImage>& images() const { return images_; }
    std::string images_dir() const { return dir_ + "/images"; }

    // Changes image i's disk: `change` edits its raw disk (a volume of it),
    // then the image is made again from it in its own format.
    void change(size_t i, const std::function<void(const Volume&)>& change);
    // Puts another disk into image i: the same files, another identity.
    void swap_disk(size_t i);

private:
    void make_image(CollectionImage& image);
    size_t base(bool floppy, bool pc_dos);
    std::string dir_;
    std::vector<SystemDisk> bases_;   // by floppy, pc_dos; made when first needed
    std::vector<SectorMap> base_sectors_;
    std::vector<CollectionImage> images_;
};

// The volume of a raw disk: at sector 63 of a hard disk, 0 of a floppy.
Volume volume_of(const std::string& raw, bool floppy);

// Two words of a root-directory file's contents exchanged whose places are
// 16 words apart: the word sum rotates both alike and stays the same.
void exchange_words(const Volume& v, const std::string& name);

// sha256sum of every file, one "digest  path" line each.
std::string digests_of(const std::vector<std::string>& files);

}   // namespace test
