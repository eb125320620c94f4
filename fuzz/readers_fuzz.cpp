// SPDX-License-Identifier: MIT
// An image file from the input, read by the format maps and by qemu-nbd,
// which must agree: a map that takes an image qemu-nbd refuses, a size
// qemu-nbd does not export, or a stretch the map reads as data or zeros
// that qemu-nbd reads otherwise (or cannot read) is a crash. Stretches the
// map leaves to qemu are not compared: there qemu-nbd reads in its place.
//
// Input: the file's size (little-endian, 32 bits; bit 31 keeps a VHDX's
// checksums as they are, else they are made right, so that the mutations
// reach past them), then records of a little-endian 32-bit sector number
// and the 512 bytes of that sector; bit 31 of the number puts the sector
// in a second file, "extent", beside it, which a VMDK descriptor may name.
// Sectors no record names are zero; the files are sparse.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/disk/format_map.h"
#include "pc/disk/image_chain.h"
#include "pc/disk/image_format.h"
#include "pc/disk/map_tables.h"
#include "pc/disk/qemu_nbd.h"
#include "platform/byte_order.h"

namespace {

constexpr size_t SECTOR = 512, RECORD = 4 + SECTOR;
constexpr uint32_t MAX_FILE = 256u << 20, KEEP_CHECKSUMS = 1u << 31, SECOND_FILE = 1u << 31;
constexpr uint64_t MAX_COMPARED = 64 * 1024;
constexpr int MAX_STRETCHES = 48;

const std::string& directory() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/readers-fuzz-XXXXXX";
        if (!::mkdtemp(d.data())) std::abort();
        return d;
    }();
    return dir;
}

const std::string& image_path() {
    static const std::string path = directory() + "/image";
    return path;
}

// A VHDX's two headers and its region table, each with its CRC-32C made right.
void fix_vhdx_checksums(int fd, uint64_t file_size) {
    char signature[8] = {};
    if (::pread(fd, signature, 8, 0) != 8 || std::memcmp(signature, "vhdxfile", 8) != 0) return;
    const struct {
        uint64_t at, bytes;
    } blocks[] = {{64 << 10, 4 << 10}, {128 << 10, 4 << 10}, {192 << 10, 64 << 10}};
    for (const auto& b : blocks) {
        if (b.at + b.bytes > file_size) continue;
        std::vector<uint8_t> block(b.bytes);
        if (::pread(fd, block.data(), b.bytes, off_t(b.at)) != ssize_t(b.bytes)) continue;
        std::memset(block.data() + 4, 0, 4);
        const uint32_t crc = pc::crc32c(block.data(), block.size());
        uint8_t le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        if (::pwrite(fd, le, 4, off_t(b.at + 4)) != 4) return;
    }
}

bool write_image(const uint8_t* data, size_t size) {
    const std::string& path = image_path();
    const std::string extent = directory() + "/extent";
    ::unlink(path.c_str());
    ::unlink(extent.c_str());
    pc::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pc::UniqueFd second;
    if (!fd || size < 4) return false;
    const uint32_t file_size = std::min(get32(data) & ~KEEP_CHECKSUMS, MAX_FILE);
    if (::ftruncate(fd.get(), off_t(file_size)) != 0) return false;
    for (size_t at = 4; at + RECORD <= size; at += RECORD) {
        const uint32_t sector = get32(data + at);
        const uint64_t offset = uint64_t(sector & ~SECOND_FILE) * SECTOR;
        if (sector & SECOND_FILE) {
            if (!second) second = pc::UniqueFd(::open(extent.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (offset < MAX_FILE && ::pwrite(second.get(), data + at + 4, SECTOR, off_t(offset)) != SECTOR)
                return false;
            continue;
        }
        if (offset >= file_size) continue;
        const size_t n = size_t(std::min<uint64_t>(SECTOR, file_size - offset));
        if (::pwrite(fd.get(), data + at + 4, n, off_t(offset)) != ssize_t(n)) return false;
    }
    if (!(get32(data) & KEEP_CHECKSUMS)) fix_vhdx_checksums(fd.get(), file_size);
    return true;
}

[[noreturn]] void disagree(const char* what, uint64_t offset) {
    std::fprintf(stderr, "the map and qemu-nbd disagree: %s at %llu\n", what, (unsigned long long)offset);
    std::abort();
}

// The map's bytes of [offset, offset + bytes), which it covers whole.
bool map_read(pc::FormatMap& map, uint64_t offset, uint64_t bytes, uint8_t* out) {
    while (bytes > 0) {
        const pc::Stretch s = map.find(offset, bytes);
        if (s.kind == pc::Stretch::ASK_QEMU) return false;
        if (s.bytes == 0 || s.bytes > bytes) disagree("a stretch of no length or too long", offset);
        if (s.kind == pc::Stretch::ZEROS)
            std::memset(out, 0, s.bytes);
        else if (!pc::read_padded(s.fd, s.at, out, s.bytes))
            return false;
        out += s.bytes;
        offset += s.bytes;
        bytes -= s.bytes;
    }
    return true;
}

void compare(pc::FormatMap& map, pc::QemuNbdImage& qemu, uint64_t offset, uint64_t bytes) {
    std::vector<uint8_t> ours(bytes), theirs(bytes);
    if (!map_read(map, offset, bytes, ours.data())) return;
    if (qemu.read(offset, theirs.data(), bytes) != 0) disagree("a stretch qemu-nbd cannot read", offset);
    if (ours != theirs) disagree("bytes", offset);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_image(data, size)) return 0;
    pc::UniqueFd fd = pc::open_without_waiting(AT_FDCWD, image_path().c_str(), O_RDONLY);
    std::string why;
    auto format = pc::recognise_image_fd(fd.get(), why);
    if (!format) return 0;
    auto chain =
        pc::open_image_chain(std::move(fd), image_path(), *format, {}, std::chrono::milliseconds(0), why);
    if (!chain) return 0;
    auto map = pc::open_format_map(*chain, format->name);
    if (!map) return 0;
    pc::QemuNbdOptions options;
    options.lock_wait = std::chrono::milliseconds(0);
    std::string error;
    auto qemu = pc::QemuNbdImage::open(std::move(*chain), *format, options, error);
    if (!qemu) {
        std::fprintf(stderr, "%s\n", error.c_str());
        disagree("an image qemu-nbd refuses", 0);
    }
    if (qemu->size() != map->size()) disagree("the size", map->size());
    // The disk's stretches from its start, each data stretch in full and a
    // piece of each of zeros, then its last sectors.
    const uint64_t end = map->size();
    uint64_t at = 0;
    for (int i = 0; i < MAX_STRETCHES && at < end; ++i) {
        const pc::Stretch s = map->find(at, end - at);
        if (s.kind == pc::Stretch::ASK_QEMU) break;
        compare(*map, *qemu, at,
                std::min<uint64_t>(s.kind == pc::Stretch::DATA ? s.bytes : SECTOR, MAX_COMPARED));
        at += s.bytes;
    }
    if (end > 0) compare(*map, *qemu, end - std::min<uint64_t>(end, 4096), std::min<uint64_t>(end, 4096));
    return 0;
}
