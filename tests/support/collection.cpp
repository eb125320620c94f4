// SPDX-License-Identifier: MIT
#include "support/collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace test {

namespace {

const std::vector<std::string> QCOW2 = {"-O", "qcow2"};

// Where a disk's identity lies: a hard disk's signature at 440 of its master
// boot record, a volume's serial number at 39 of its boot record.
constexpr size_t DISK_SIGNATURE = 440, VOLUME_ID = 39;
constexpr unsigned HARD_DISK_CYLINDERS = 6;

uint64_t size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return uint64_t(st.st_size);
}

std::string numbered(const std::string& dir, unsigned n, const std::string& ext) {
    char name[32];
    snprintf(name, sizeof name, "/%03u", n);
    return dir + name + ext;
}

void put32(std::vector<uint8_t>& sector, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) sector[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A raw disk as sparse as its base: the base's sectors that hold anything,
// the disk's own identity put into them.
void write_disk(const std::string& path, const SectorMap& sectors, uint64_t bytes, bool floppy,
                unsigned identity) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("cannot write " + path);
    const uint64_t volume = floppy ? 0 : 63;
    for (const auto& [lba, bytes_of_sector] : sectors) {
        std::vector<uint8_t> s = bytes_of_sector;
        if (lba == 0 && !floppy) put32(s, DISK_SIGNATURE, 0x4B560000u + identity);
        if (lba == volume) put32(s, VOLUME_ID, 0x19950000u + identity);
        if (::pwrite(fd, s.data(), s.size(), off_t(lba * 512)) != ssize_t(s.size()))
            throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
}

// A Bochs growing image, which qemu reads and does not write: a header, a
// catalog of extents, and each extent that holds data as a bitmap and its
// sectors.
void write_bochs(const std::string& raw, const std::string& path) {
    const std::vector<uint8_t> disk = read_bytes(raw);
    constexpr uint32_t EXTENT = 4096, BITMAP = 512;
    const uint32_t extents = uint32_t((disk.size() + EXTENT - 1) / EXTENT);
    std::vector<uint8_t> out(512, 0);
    std::memcpy(out.data(), "Bochs Virtual HD Image", 22);
    std::memcpy(out.data() + 32, "Redolog", 7);
    std::memcpy(out.data() + 48, "Growing", 7);
    put32(out, 64, 0x00020000);   // version 2.0
    put32(out, 68, 512);          // the header's size
    put32(out, 72, extents);
    put32(out, 76, BITMAP);
    put32(out, 80, EXTENT);
    put32(out, 88, uint32_t(disk.size()));
    put32(out, 92, uint32_t(uint64_t(disk.size()) >> 32));
    std::vector<uint8_t> catalog(size_t(extents) * 4, 0xFF), data;
    uint32_t used = 0;
    for (uint32_t e = 0; e < extents; ++e) {
        const auto first = disk.begin() + long(size_t(e) * EXTENT);
        const auto last = disk.begin() + long(std::min<size_t>(disk.size(), size_t(e + 1) * EXTENT));
        if (std::all_of(first, last, [](uint8_t b) { return b == 0; })) continue;
        std::vector<uint8_t> catalog_entry(4);
        put32(catalog_entry, 0, used++);
        std::copy(catalog_entry.begin(), catalog_entry.end(), catalog.begin() + long(e) * 4);
        std::vector<uint8_t> bitmap(BITMAP, 0);
        bitmap[0] = 0xFF;   // the extent's 8 sectors
        data.insert(data.end(), bitmap.begin(), bitmap.end());
        data.insert(data.end(), first, last);
        data.resize(data.size() + (EXTENT - size_t(last - first)), 0);
    }
    out.insert(out.end(), catalog.begin(), catalog.end());
    out.insert(out.end(), data.begin(), data.end());
    write_bytes(path, out);
}

}   // namespace

const std::vector<ImageKind>& image_kinds() {
    static const std::vector<ImageKind> kinds = {
        {"raw hard disk", false, false, {}},
        {"qcow2 hard disk", false, false, QCOW2},
        {"VDI hard disk", false, false, {"-O", "vdi"}},
        {"VHDX hard disk", false, false, {"-O", "vhdx"}},
        {"raw floppy", true, false, {}},
        {"qcow2 floppy", true, false, QCOW2},
        {"VMDK hard disk", false, false, {"-O", "vmdk"}},
        {"dynamic VHD hard disk", false, false, {"-O", "vpc", "-o", "subformat=dynamic,force_size=on"}},
        {"compressed qcow2 hard disk", false, false, {"-c", "-O", "qcow2"}},
        {"VDI floppy", true, false, {"-O", "vdi"}},
        {"qcow hard disk", false, false, {"-O", "qcow"}},
        {"fixed VHD floppy", true, false, {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}},
        {"raw PC DOS hard disk", false, true, {}},
        {"VMDK descriptor and extent", false, false, {"-O", "vmdk", "-o", "subformat=monolithicFlat"}},
        {"raw PC DOS floppy", true, true, {}},
        {"QED hard disk", false, false, {"-O", "qed"}},
        {"Parallels hard disk", false, false, {"-O", "parallels"}},
        {"Bochs hard disk", false, false, {}, "bochs"},
        {"qcow2 overlay over a raw base", false, false, {}, "overlay"},
        {"streamOptimized VMDK hard disk", false, false, {"-O", "vmdk", "-o", "subformat=streamOptimized"}},
    };
    return kinds;
}

Volume volume_of(const std::string& raw, bool floppy) { return Volume{raw, floppy ? 0u : 63u}; }

// Four disks made with the DOS tools when first needed, MS-DOS and PC DOS,
// hard disk and floppy; a hard disk of 3 MiB, a FAT16 volume of clusters of a
// sector.
size_t Collection::base(bool floppy, bool pc_dos) {
    const size_t b = size_t(floppy) * 2 + size_t(pc_dos);
    if (!bases_[b].image.empty()) return b;
    const std::string path = dir_ + "/bases/" + (floppy ? "fd" : "hd") + (pc_dos ? "-pc" : "-ms") + ".img";
    const auto files = pc_dos ? pc_dos_files() : ms_dos_files();
    const std::string names = pc_dos ? ibm_boot_names : ms_boot_names;
    SystemDisk& d = bases_[b];
    if (floppy) {
        d = make_floppy_disk(path, files, names);
    } else {
        const unsigned sectors = HARD_DISK_CYLINDERS * 16 * 63;
        make_partitioned_disk(path, HARD_DISK_CYLINDERS, 16, 63,
                              "start=63, size=" + std::to_string(sectors - 63) + ", type=6, bootable\n");
        d.image = path;
        d.volume = Volume{path, 63};
        format_at(d.volume, (sectors - 63) & ~1u, {"-F", "16", "-s", "1"});
        for (const DiskFile& f : files) {
            put_file(d.volume, "::/" + f.name, f.contents, DosStamp{1994, 5, 31, 6, 22, 0});
            if (!f.attribs.empty()) mattrib(d.volume, f.attribs, "::/" + f.name);
        }
        write_boot_names(d.volume, names);
    }
    base_sectors_[b] = nonzero_sectors(path);
    return b;
}

Collection::Collection(const std::string& dir, size_t count) : dir_(dir), bases_(4), base_sectors_(4) {
    for (const char* sub : {"/images", "/raw", "/bases"}) ::mkdir((dir + sub).c_str(), 0755);
    for (unsigned i = 0; i < count; ++i) {
        CollectionImage image;
        image.kind = &image_kinds()[i % image_kinds().size()];
        image.number = i;
        make_image(image);
        images_.push_back(image);
    }
}

void Collection::make_image(CollectionImage& image) {
    const ImageKind& k = *image.kind;
    const size_t b = base(k.floppy, k.pc_dos);
    const std::string raw_kind = k.convert.empty() && !*k.special ? images_dir() : dir_ + "/raw";
    image.raw = numbered(raw_kind, image.number, ".img");
    write_disk(image.raw, base_sectors_[b], size_of(bases_[b].image), k.floppy, image.number);
    const std::string special = k.special;
    if (k.convert.empty() && special.empty()) {
        image.path = image.raw;
        image.files = {image.path};
        return;
    }
    if (special == "bochs") {
        image.path = numbered(images_dir(), image.number, ".bochs");
        write_bochs(image.raw, image.path);
        image.files = {image.path};
        return;
    }
    if (special == "overlay") {
        // The base is the raw disk itself, beside its overlay.
        const std::string base_path = numbered(images_dir(), image.number, ".base");
        if (::rename(image.raw.c_str(), base_path.c_str()) != 0)
            throw std::runtime_error("cannot move " + image.raw);
        image.raw = base_path;
        image.path = numbered(images_dir(), image.number, ".qcow2");
        ::unlink(image.path.c_str());
        run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", base_path, image.path});
        image.files = {image.path, base_path};
        return;
    }
    const std::string format =
        k.convert[std::find(k.convert.begin(), k.convert.end(), "-O") - k.convert.begin() + 1];
    image.path = numbered(images_dir(), image.number, "." + format);
    ::unlink(image.path.c_str());
    std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
    argv.insert(argv.end(), k.convert.begin(), k.convert.end());
    argv.push_back(image.raw);
    argv.push_back(image.path);
    run_tool_ok(argv);
    image.files = {image.path};
    const std::string flat = numbered(images_dir(), image.number, "-flat.vmdk");
    if (::access(flat.c_str(), F_OK) == 0) image.files.push_back(flat);
}

void Collection::change(size_t i, const std::function<void(const Volume&)>& edit) {
    CollectionImage& image = images_[i];
    edit(volume_of(image.raw, image.kind->floppy));
    const std::string special = image.kind->special;
    // A raw image and an overlay's base are the disk already.
    if (image.kind->convert.empty() && special != "bochs") return;
    if (special == "bochs") {
        write_bochs(image.raw, image.path);
        return;
    }
    std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
    argv.insert(argv.end(), image.kind->convert.begin(), image.kind->convert.end());
    argv.push_back(image.raw);
    argv.push_back(image.path);
    for (const std::string& f : image.files) ::unlink(f.c_str());
    run_tool_ok(argv);
}

void Collection::swap_disk(size_t i) {
    CollectionImage& image = images_[i];
    const size_t b = base(image.kind->floppy, image.kind->pc_dos);
    write_disk(image.raw, base_sectors_[b], size_of(bases_[b].image), image.kind->floppy,
               image.number + 1000);
    change(i, [](const Volume&) {});
}

void exchange_words(const Volume& v, const std::string& name) {
    const uint64_t a = file_byte_offset(v, name, 0), b = file_byte_offset(v, name, 32);
    const int fd = ::open(v.image.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t wa[2], wb[2];
    if (fd < 0 || ::pread(fd, wa, 2, off_t(a)) != 2 || ::pread(fd, wb, 2, off_t(b)) != 2 ||
        ::pwrite(fd, wb, 2, off_t(a)) != 2 || ::pwrite(fd, wa, 2, off_t(b)) != 2)
        throw std::runtime_error("cannot exchange words in " + v.image);
    ::close(fd);
}

std::string digests_of(const std::vector<std::string>& files) {
    std::vector<std::string> argv = {"sha256sum"};
    argv.insert(argv.end(), files.begin(), files.end());
    return run_tool_ok(argv);
}

}   // namespace test
