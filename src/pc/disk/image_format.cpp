// SPDX-License-Identifier: MIT
#include "pc/disk/image_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "pc/common/unique_fd.h"
#include "platform/byte_order.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

bool starts(const uint8_t* p, std::string_view magic) {
    return std::memcmp(p, magic.data(), magic.size()) == 0;
}

ImageFormat format(const char* name, const char* what, std::optional<Chs> geometry = std::nullopt) {
    ImageFormat f;
    f.name = name;
    f.what = what;
    f.geometry = geometry;
    return f;
}

std::optional<Chs> nonzero(Chs chs) {
    if (chs.cylinders == 0 || chs.heads == 0 || chs.sectors == 0) return std::nullopt;
    return chs;
}

// The VHD footer (Virtual PC, Hyper-V, 86Box), big-endian; a dynamic or
// differencing VHD begins with a copy of it.
constexpr char VHD_COOKIE[] = "conectix";
constexpr size_t VHD_CREATOR_APP = 0x1C;
constexpr size_t VHD_CURRENT_SIZE = 0x30;   // u64, bytes
constexpr size_t VHD_GEOMETRY = 0x38;       // cylinders u16, heads u8, sectors u8
constexpr size_t VHD_DISK_TYPE = 0x3C;
constexpr uint32_t VHD_FIXED = 2;
constexpr uint32_t VHD_DYNAMIC = 3;
constexpr uint32_t VHD_DIFFERENCING = 4;
// The geometry a footer gives a disk too large for any geometry.
constexpr uint64_t VHD_MAX_GEOMETRY = 65535ull * 16 * 255;

std::optional<Chs> vhd_geometry(const uint8_t* footer) {
    return nonzero(Chs{get_be16(footer + VHD_GEOMETRY), footer[VHD_GEOMETRY + 2], footer[VHD_GEOMETRY + 3]});
}

// The disk's size in bytes as QEMU gives a VHD to its guest: the footer's
// geometry, which Virtual PC's own disks go by, except where the creator is
// known to size the disk by its current size (Hyper-V and Windows, QEMU's
// own force_size, Disk2vhd, Citrix XenServer, blktap) or the geometry is the
// one for disks too large to have one.
uint64_t vhd_disk_bytes(const uint8_t* footer) {
    const uint8_t* app = footer + VHD_CREATOR_APP;
    bool by_current_size = false;
    for (const char* creator : {"win ", "qem2", "d2v ", "CTXS", "tap\0"})
        by_current_size = by_current_size || std::memcmp(app, creator, 4) == 0;
    const uint64_t chs =
        uint64_t(get_be16(footer + VHD_GEOMETRY)) * footer[VHD_GEOMETRY + 2] * footer[VHD_GEOMETRY + 3];
    if (by_current_size || chs == VHD_MAX_GEOMETRY) return get_be64(footer + VHD_CURRENT_SIZE);
    return chs * SECTOR_SIZE;
}

// A VHD that begins with its footer's copy.
std::optional<ImageFormat> vhd_with_header(const uint8_t* head, std::string& error) {
    uint32_t type = get_be32(head + VHD_DISK_TYPE);
    if (type == VHD_DYNAMIC) return format("vpc", "a dynamic VHD", vhd_geometry(head));
    // qemu reads a differencing VHD as a dynamic one and never its parent:
    // every sector the child does not hold would read as zeros.
    if (type == VHD_DIFFERENCING)
        error =
            "a differencing VHD, whose parent disk qemu-nbd does not read; merge it into its parent first";
    else
        error = "a VHD header of disk type " + std::to_string(type) + ", which is no dynamic VHD";
    return std::nullopt;
}

// A VHD with its footer only: today's path for a fixed one.
std::optional<ImageFormat> vhd_with_footer(const uint8_t* footer, std::string& error) {
    uint32_t type = get_be32(footer + VHD_DISK_TYPE);
    if (type == VHD_FIXED) {
        ImageFormat f = format("vpc", "a fixed VHD", vhd_geometry(footer));
        f.direct = true;
        f.footer_disk_bytes = vhd_disk_bytes(footer);
        return f;
    }
    if (type == VHD_DYNAMIC || type == VHD_DIFFERENCING)
        error = "a VHD footer of disk type " + std::to_string(type) +
                " without the copy of it that begins a dynamic VHD";
    else
        error = "a VHD footer of unknown disk type " + std::to_string(type);
    return std::nullopt;
}

// The ddb.geometry.* lines of a VMDK descriptor; none unless all three
// are there and plain numbers.
std::optional<Chs> vmdk_geometry(std::string_view text) {
    Chs chs;
    uint32_t* fields[] = {&chs.cylinders, &chs.heads, &chs.sectors};
    const char* keys[] = {"ddb.geometry.cylinders", "ddb.geometry.heads", "ddb.geometry.sectors"};
    bool seen[3] = {};
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
        return s;
    };
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        for (int i = 0; i < 3; ++i) {
            if (key != keys[i]) continue;
            if (value.empty() || value.size() > 9) return std::nullopt;
            uint32_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                n = n * 10 + uint32_t(c - '0');
            }
            *fields[i] = n;
            seen[i] = true;
        }
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    return nonzero(chs);
}

constexpr size_t MAX_DESCRIPTOR = 64 * 1024;

std::optional<Chs> descriptor_geometry(uint64_t offset, uint64_t bytes, const ReadAt& read_at) {
    std::vector<char> text(size_t(std::min<uint64_t>(bytes, MAX_DESCRIPTOR)));
    if (!read_at(offset, text.data(), text.size())) return std::nullopt;
    return vmdk_geometry(std::string_view(text.data(), strnlen(text.data(), text.size())));
}

constexpr size_t VMDK_FLAGS = 8;
constexpr uint32_t VMDK_COMPRESSED_GRAINS = 1u << 16;

// A sparse VMDK points at its embedded text descriptor, in sectors.
ImageFormat sparse_vmdk(const uint8_t* head, uint64_t image_size, const ReadAt& read_at) {
    const uint64_t offset = get64(head + 28), sectors = get64(head + 36);
    ImageFormat f = format("vmdk", "a VMDK image");
    // Compressed grains, streamOptimized's: qemu cannot write over one, and
    // a FAT commit that wrote its new clusters and then failed on the
    // table would leave the volume half changed.
    if (get32(head + VMDK_FLAGS) & VMDK_COMPRESSED_GRAINS) {
        f.what = "a streamOptimized VMDK image";
        f.read_only = true;
    }
    const uint64_t image_sectors = image_size / 512;
    if (offset > 0 && offset < image_sectors && sectors > 0 && sectors <= MAX_DESCRIPTOR / 512)
        f.geometry =
            descriptor_geometry(offset * 512, std::min(sectors, image_sectors - offset) * 512, read_at);
    return f;
}

// VirtualBox's VDI: its signature at 40h, and in header version 1.1 the
// legacy geometry at 15Ch.
constexpr size_t VDI_SIGNATURE = 0x40;
constexpr uint32_t VDI_MAGIC = 0xBEDA107F;
constexpr size_t VDI_VERSION = 0x44;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr size_t VDI_GEOMETRY = 0x15C;

std::optional<ImageFormat> by_header(const uint8_t* head, size_t head_size, uint64_t image_size,
                                     const ReadAt& read_at, std::string& error) {
    if (starts(head, "QFI\xfb")) {
        uint32_t version = get_be32(head + 4);
        if (version == 1) return format("qcow", "a qcow image");
        if (version == 2 || version == 3) return format("qcow2", "a qcow2 image");
        error = "a qcow image of unknown version " + std::to_string(version);
        return std::nullopt;
    }
    if (starts(head, std::string_view("QED\0", 4))) return format("qed", "a QED image");
    if (starts(head, "vhdxfile")) return format("vhdx", "a VHDX image");
    if (starts(head, VHD_COOKIE)) return vhd_with_header(head, error);
    // Both Parallels layouts keep a NUL-padded name in their first 16 bytes.
    if (starts(head, "WithoutFreeSpace") || starts(head, "WithouFreSpacExt"))
        return format("parallels", "a Parallels image");
    if (starts(head, std::string_view("Bochs Virtual HD Image\0", 23))) {
        ImageFormat f = format("bochs", "a Bochs image");
        f.read_only = true;
        return f;
    }
    if (starts(head, "COWD")) return format("vmdk", "a VMDK image");
    if (starts(head, "KDMV")) return sparse_vmdk(head, image_size, read_at);
    if (starts(head, "# Disk DescriptorFile"))
        return format("vmdk", "a VMDK image", descriptor_geometry(0, image_size, read_at));
    if (head_size > VDI_GEOMETRY + 12 && get32(head + VDI_SIGNATURE) == VDI_MAGIC) {
        ImageFormat f = format("vdi", "a VDI image");
        if (get32(head + VDI_VERSION) == VDI_VERSION_1_1)
            f.geometry = nonzero(Chs{get32(head + VDI_GEOMETRY), get32(head + VDI_GEOMETRY + 4),
                                     get32(head + VDI_GEOMETRY + 8)});
        return f;
    }
    return raw_format();
}

}   // namespace

ImageFormat raw_format() {
    ImageFormat raw = format("raw", "a raw image");
    raw.direct = true;
    return raw;
}

std::optional<ImageFormat> recognise_image(uint64_t image_size, const ReadAt& read_at, std::string& error) {
    uint8_t head[512] = {};
    const size_t head_size = size_t(std::min<uint64_t>(image_size, sizeof head));
    if (head_size > 0 && !read_at(0, head, head_size)) {
        error = "cannot read its first sector";
        return std::nullopt;
    }
    auto found = by_header(head, head_size, image_size, read_at, error);
    if (!found || found->name != "raw" || image_size < VHD_FOOTER_SIZE) return found;
    uint8_t footer[VHD_FOOTER_SIZE];
    if (!read_at(image_size - VHD_FOOTER_SIZE, footer, sizeof footer)) {
        error = "cannot read its last sector";
        return std::nullopt;
    }
    if (starts(footer, VHD_COOKIE)) return vhd_with_footer(footer, error);
    return found;
}

namespace {

// A master boot record's partition table: the 55AA signature, four entries
// whose boot flags are 00h or 80h, one of them in use and inside the file.
// No image format begins with one, but a raw disk does, and a boot virus
// that writes a format's header over the start of its MBR leaves it there.
bool holds_partition_table(const uint8_t* s, uint64_t image_size) {
    if (s[MBR_SIGNATURE] != 0x55 || s[MBR_SIGNATURE + 1] != 0xAA) return false;
    bool used = false;
    for (int i = 0; i < MBR_ENTRIES; ++i) {
        const uint8_t* e = s + MBR_TABLE + MBR_ENTRY_SIZE * i;
        if (e[PART_BOOT_FLAG] != 0 && e[PART_BOOT_FLAG] != 0x80) return false;
        const uint64_t first = get32(e + PART_START_LBA), count = get32(e + PART_SECTORS);
        if (e[PART_TYPE] == 0 || count == 0) continue;
        if ((first + count) * 512 > image_size) return false;
        used = true;
    }
    return used;
}

bool inside(uint64_t offset, uint64_t bytes, uint64_t image_size) {
    return offset <= image_size && bytes <= image_size - offset;
}

// qcow2: the tables its header points at lie in the file, cluster-aligned,
// and the first refcount block is where the refcount table says.
bool plausible_qcow2(const uint8_t* h, uint64_t image_size, const ReadAt& read_at) {
    const uint32_t cluster_bits = get_be32(h + 20);
    if (cluster_bits < 9 || cluster_bits > 21) return false;
    const uint64_t cluster = uint64_t(1) << cluster_bits;
    const uint64_t l1_offset = get_be64(h + 40), refcount_offset = get_be64(h + 48);
    const uint64_t l1_bytes = uint64_t(get_be32(h + 36)) * 8,
                   refcount_bytes = uint64_t(get_be32(h + 56)) * cluster;
    if (l1_offset % cluster || refcount_offset % cluster || refcount_bytes == 0) return false;
    if (!inside(l1_offset, l1_bytes, image_size) || !inside(refcount_offset, refcount_bytes, image_size))
        return false;
    uint8_t first[8];
    if (!read_at(refcount_offset, first, sizeof first)) return false;
    const uint64_t block = get_be64(first);
    return block != 0 && block % cluster == 0 && inside(block, cluster, image_size);
}

bool plausible_qcow(const uint8_t* h, uint64_t image_size) {
    const uint8_t cluster_bits = h[32], l2_bits = h[33];
    const uint64_t l1_offset = get_be64(h + 40);
    return cluster_bits >= 9 && cluster_bits <= 16 && l2_bits >= 6 && l2_bits <= 16 && l1_offset >= 48 &&
           l1_offset < image_size;
}

bool plausible_qed(const uint8_t* h, uint64_t image_size) {
    const uint32_t cluster = get32(h + 4), table = get32(h + 8), header = get32(h + 12);
    const uint64_t l1_offset = get64(h + 40);
    const bool power = cluster >= 4096 && cluster <= (64u << 20) && (cluster & (cluster - 1)) == 0;
    return power && table >= 1 && table <= 16 && header >= 1 && l1_offset % cluster == 0 &&
           inside(l1_offset, uint64_t(table) * cluster, image_size);
}

}   // namespace

std::optional<std::string> not_a_file_of(const ImageFormat& format, uint64_t image_size,
                                         const ReadAt& read_at) {
    // Raw, and a fixed VHD, whose footer is its header: the first sector
    // is the disk's own.
    if (format.direct) return std::nullopt;
    uint8_t head[512] = {};
    if (image_size < sizeof head || !read_at(0, head, sizeof head)) return std::nullopt;
    const std::string header = "a " + format.name + " header";
    if (starts(head, "# Disk DescriptorFile")) {
        // A descriptor is a little text file; a disk of cylinders is none.
        if (image_size > MAX_DESCRIPTOR) return std::string("a VMDK descriptor");
        return std::nullopt;
    }
    if (holds_partition_table(head, image_size)) return header + " over a partition table";
    if (format.name == "qcow2" && !plausible_qcow2(head, image_size, read_at)) return header;
    if (format.name == "qcow" && !plausible_qcow(head, image_size)) return header;
    if (format.name == "qed" && !plausible_qed(head, image_size)) return header;
    return std::nullopt;
}

ReadAt read_at_fd(int fd) {
    return [fd](uint64_t offset, void* buffer, size_t bytes) {
        ssize_t n;
        do n = ::pread(fd, buffer, bytes, off_t(offset));
        while (n < 0 && errno == EINTR);
        return n == ssize_t(bytes);   // a short read is a failure, never part of a header
    };
}

std::optional<ImageFormat> recognise_image_fd(int fd, std::string& why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return std::nullopt;
    }
    return recognise_image(uint64_t(st.st_size), read_at_fd(fd), why);
}

std::optional<ImageFormat> recognise_image_file(const std::string& path, std::string& error,
                                                UniqueFd* opened) {
    UniqueFd fd = open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY);
    std::string why = fd ? "" : std::strerror(errno);
    std::optional<ImageFormat> found;
    if (fd) found = recognise_image_fd(fd.get(), why);
    if (!found) error = "cannot open '" + path + "': " + why;
    if (found && opened) *opened = std::move(fd);
    return found;
}

}   // namespace pc
