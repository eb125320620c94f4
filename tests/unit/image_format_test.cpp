// SPDX-License-Identifier: MIT
// Image formats told from their contents: every format qemu-img makes is
// recognised as what it is, with the geometry it records, and open_disk
// serves it at the virtual size qemu-img reports; raw images and fixed
// VHDs stay on the direct path. Headers that claim a format they do not
// hold are refused with their reason.
#include "pc/disk/image_format.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "pc/interfaces/disk.h"
#include "pc/disk/disk_image.h"
#include "platform/pc_constants.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using test::TempDir;
using Bytes = std::vector<uint8_t>;

void put_le(Bytes& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// qemu-img makes no Bochs images: a 1 MiB growing one, nothing allocated.
void make_bochs(const std::string& path) {
    Bytes b(512 + 256 * 4, 0xff);
    std::fill(b.begin(), b.begin() + 512, 0);
    std::memcpy(b.data(), "Bochs Virtual HD Image", 22);
    std::memcpy(b.data() + 32, "Redolog", 7);
    std::memcpy(b.data() + 48, "Growing", 7);
    put_le(b, 64, 0x00020000, 4);   // version
    put_le(b, 68, 512, 4);          // header size
    put_le(b, 72, 256, 4);          // catalog entries
    put_le(b, 76, 512, 4);          // bitmap bytes
    put_le(b, 80, 4096, 4);         // extent bytes
    put_le(b, 88, 1 << 20, 8);      // disk bytes
    test::write_bytes(path, b);
}

// Bytes put over the image at `offset`, counted from its end when negative.
void patch(const std::string& path, long offset, const Bytes& bytes) {
    Bytes b = test::read_bytes(path);
    size_t at = offset < 0 ? b.size() - size_t(-offset) : size_t(offset);
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
    test::write_bytes(path, b);
}

using Make = std::function<void(const std::string& image)>;

Make qemu_img(const std::vector<std::string>& options) {
    return [options](const std::string& image) {
        std::vector<std::string> argv = {"qemu-img", "create", "-q"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(image);
        argv.push_back("10M");
        test::run_tool_ok(argv);
    };
}

struct FormatCase {
    const char* what;
    Make make;
    const char* format;   // nullptr: refused, for `refusal`
    pc::Chs geometry;     // all zero: none recorded
    bool direct = false;
    std::string refusal = "";
};

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, RecognisedFromTheirContentsAndServedAtTheirVirtualSize) {
    REQUIRE_NBD_TOOLS();
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string image = dir.file("img");
    c.make(image);
    std::string error;
    auto format = pc::recognise_image_file(image, error);
    if (!c.format) {
        EXPECT_FALSE(format);
        EXPECT_EQ(error, "cannot open '" + image + "': " + c.refusal);
        EXPECT_FALSE(pc::open_disk(image, {}, error));
        return;
    }
    ASSERT_TRUE(format) << error;
    EXPECT_EQ(format->name, c.format);
    EXPECT_EQ(format->direct, c.direct);

    auto disk = pc::open_disk(image, {}, error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(dynamic_cast<pc::DiskImage*>(disk.get()) != nullptr, c.direct);
    EXPECT_EQ(disk->size(), test::virtual_size(image, c.format));
    auto geometry = disk->format_geometry();
    if (c.geometry.cylinders == 0) {
        EXPECT_FALSE(geometry);
    } else {
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->cylinders, c.geometry.cylinders);
        EXPECT_EQ(geometry->heads, c.geometry.heads);
        EXPECT_EQ(geometry->sectors, c.geometry.sectors);
    }
    Bytes sector(512, 0xEE);
    EXPECT_EQ(disk->read(disk->size() - 512, sector.data(), sector.size()), BIOS_OK);
    EXPECT_EQ(sector, Bytes(512, 0));
}

// 10 MiB by the VHD rule: 17 sectors, 4 heads, and 302 cylinders, which
// qemu-img rounds the disk up to.
const pc::Chs VHD_10M{302, 4, 17};
// 20480 sectors over 16 heads of 63: 20 cylinders.
const pc::Chs VMDK_10M{20, 16, 63};

INSTANTIATE_TEST_SUITE_P(
    Cases, Formats,
    testing::Values(
        FormatCase{"raw", qemu_img({"-f", "raw"}), "raw", {}, true},
        FormatCase{"raw_with_a_boot_sector",
                   [](const std::string& image) {
                       Bytes b(1 << 20, 0);
                       Bytes code = test::pattern(446, 5);
                       std::copy(code.begin(), code.end(), b.begin());
                       b[510] = 0x55;
                       b[511] = 0xaa;
                       test::write_bytes(image, b);
                   },
                   "raw",
                   {},
                   true},
        FormatCase{"vhd_fixed", qemu_img({"-f", "vpc", "-o", "subformat=fixed"}), "vpc", VHD_10M, true},
        FormatCase{"vhd_dynamic", qemu_img({"-f", "vpc"}), "vpc", VHD_10M},
        FormatCase{"vhdx", qemu_img({"-f", "vhdx"}), "vhdx", {}},
        FormatCase{"qcow", qemu_img({"-f", "qcow"}), "qcow", {}},
        FormatCase{"qcow2_v2", qemu_img({"-f", "qcow2", "-o", "compat=0.10"}), "qcow2", {}},
        FormatCase{"qcow2_v3", qemu_img({"-f", "qcow2"}), "qcow2", {}},
        FormatCase{"vmdk_sparse", qemu_img({"-f", "vmdk"}), "vmdk", VMDK_10M},
        FormatCase{"vmdk_stream", qemu_img({"-f", "vmdk", "-o", "subformat=streamOptimized"}), "vmdk",
                   VMDK_10M},
        FormatCase{"vmdk_descriptor", qemu_img({"-f", "vmdk", "-o", "subformat=monolithicFlat"}), "vmdk",
                   VMDK_10M},
        FormatCase{"vdi", qemu_img({"-f", "vdi"}), "vdi", {}},
        FormatCase{"vdi_with_legacy_geometry",
                   [](const std::string& image) {
                       qemu_img({"-f", "vdi"})(image);
                       patch(image, 0x15c, {0x14, 0, 0, 0, 16, 0, 0, 0, 63, 0, 0, 0});
                   },
                   "vdi",
                   {20, 16, 63}},
        FormatCase{"qed", qemu_img({"-f", "qed"}), "qed", {}},
        FormatCase{"parallels", qemu_img({"-f", "parallels"}), "parallels", {}},
        FormatCase{"bochs", make_bochs, "bochs", {}},
        // qemu would read it as a dynamic VHD, every sector of its parent as zeros.
        FormatCase{
            "vhd_differencing",
            [](const std::string& image) {
                qemu_img({"-f", "vpc"})(image);
                patch(image, 0x3c, {0, 0, 0, 4});
            },
            nullptr,
            {},
            false,
            "a differencing VHD, whose parent disk qemu-nbd does not read; merge it into its parent first"},
        FormatCase{"vhd_of_unknown_type",
                   [](const std::string& image) {
                       qemu_img({"-f", "vpc", "-o", "subformat=fixed"})(image);
                       patch(image, -512 + 0x3c, {0, 0, 0, 9});
                   },
                   nullptr,
                   {},
                   false,
                   "a VHD footer of unknown disk type 9"},
        FormatCase{"qcow_of_unknown_version",
                   [](const std::string& image) {
                       qemu_img({"-f", "qcow2"})(image);
                       patch(image, 4, {0, 0, 0, 4});
                   },
                   nullptr,
                   {},
                   false,
                   "a qcow image of unknown version 4"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.what); });

// Files too short for any header are raw, as they always were.
TEST(FormatsShort, TinyFilesAreRaw) {
    for (size_t size : {size_t(0), size_t(3), size_t(511), size_t(512)}) {
        Bytes image(size, 0);
        std::string error;
        auto format = pc::recognise_image(
            size,
            [&](uint64_t at, void* buffer, size_t bytes) {
                if (at + bytes > image.size()) return false;
                std::memcpy(buffer, image.data() + at, bytes);
                return true;
            },
            error);
        ASSERT_TRUE(format) << size << ": " << error;
        EXPECT_EQ(format->name, "raw");
        EXPECT_TRUE(format->direct);
    }
}

// A sparse VMDK header pointing its descriptor anywhere is read within the
// file or not at all.
TEST(FormatsHostile, VmdkDescriptorPointerIsBounded) {
    Bytes image(4096, 0);
    std::memcpy(image.data(), "KDMV", 4);
    for (uint64_t offset : {uint64_t(1), uint64_t(7), uint64_t(1) << 60, UINT64_MAX}) {
        for (uint64_t sectors : {uint64_t(1), uint64_t(200), UINT64_MAX}) {
            put_le(image, 28, offset, 8);
            put_le(image, 36, sectors, 8);
            std::string error;
            auto format = pc::recognise_image(
                image.size(),
                [&](uint64_t at, void* buffer, size_t bytes) {
                    EXPECT_LE(at + bytes, image.size());
                    if (at + bytes > image.size()) return false;
                    std::memcpy(buffer, image.data() + at, bytes);
                    return true;
                },
                error);
            ASSERT_TRUE(format);
            EXPECT_EQ(format->name, "vmdk");
        }
    }
}

}   // namespace

namespace {

// A header is believed only from a file it can be the header of: copied
// over the start of a raw disk of zeros, a qcow2 header points at a
// refcount table the disk does not hold, and a VMDK descriptor stands in a
// file far too large for one. (A qcow or QED header over zeros reads as an
// empty image: its tables lie in the file.) Each file qemu-img made passes.
TEST(FormatsHostile, AHeaderOverARawDiskIsNoImage) {
    REQUIRE_NBD_TOOLS();
    TempDir dir;
    const struct {
        const char* format;
        std::vector<std::string> create;
        const char* why;
    } cases[] = {
        {"qcow2", {"-f", "qcow2"}, "a qcow2 header"},
        {"qcow", {"-f", "qcow"}, nullptr},
        {"qed", {"-f", "qed"}, nullptr},
        {"vmdk", {"-f", "vmdk", "-o", "subformat=monolithicFlat"}, "a VMDK descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string image = dir.file(std::string("real.") + c.format);
        qemu_img(c.create)(image);
        std::string error;
        auto real = pc::recognise_image_file(image, error);
        ASSERT_TRUE(real) << error;
        EXPECT_EQ(real->name, c.format);
        const Bytes bytes = test::read_bytes(image);
        auto read_at = [&](const Bytes& b) {
            return [&b](uint64_t offset, void* buffer, size_t n) {
                if (offset > b.size() || n > b.size() - offset) return false;
                std::memcpy(buffer, b.data() + offset, n);
                return true;
            };
        };
        EXPECT_EQ(pc::not_a_file_of(*real, bytes.size(), read_at(bytes)), std::nullopt);
        // Its first sector over 10 MiB of zeros: a disk a virus wrote to.
        Bytes disk(10u << 20, 0);
        std::copy(bytes.begin(), bytes.begin() + long(std::min<size_t>(512, bytes.size())), disk.begin());
        if (c.why) {
            EXPECT_EQ(pc::not_a_file_of(*real, disk.size(), read_at(disk)), std::string(c.why));
        }
    }
}

}   // namespace
