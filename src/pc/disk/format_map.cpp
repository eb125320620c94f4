// SPDX-License-Identifier: MIT
#include "pc/disk/format_map.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/disk/map_tables.h"
#include "platform/byte_order.h"

namespace pc {

// Bytes past the file's end count as zeros, not as an error: 4096 bytes asked at offset 1000 of a
// 1500-byte file give 500 from the file and 3596 zeros. Only a failing pread returns false.
bool read_padded(int fd, uint64_t offset, void* out, size_t bytes) {
    auto* p = static_cast<uint8_t*>(out);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            std::memset(p, 0, bytes);
            return true;
        }
        p += n;
        offset += uint64_t(n);
        bytes -= size_t(n);
    }
    return true;
}

// A hit is stamped from the rising clock_, so on a miss the page with the lowest stamp, the least
// recently used, is overwritten. The pointer returned therefore holds only until a later call
// reuses that page.
const uint8_t* TablePages::page(uint64_t at) {
    Page* oldest = &pages_[0];
    for (Page& p : pages_) {
        if (p.at == at) {
            p.used = ++clock_;
            return p.bytes.data();
        }
        if (p.used < oldest->used) oldest = &p;
    }
    if (!read_padded(fd_, at, oldest->bytes.data(), PAGE)) return nullptr;
    oldest->at = at;
    oldest->used = ++clock_;
    return oldest->bytes.data();
}

bool TablePages::read(uint64_t offset, void* out, size_t bytes) {
    auto* to = static_cast<uint8_t*>(out);
    while (bytes > 0) {
        // The mask rounds down to a page start, which needs PAGE to be a power of two.
        const uint64_t at = offset & ~uint64_t(PAGE - 1);
        const uint8_t* p = page(at);
        if (!p) return false;
        // Stops at the page's end: with 4096-byte pages, 8 bytes at offset 4092 take 4 from this
        // page and 4 from the next.
        const size_t here = std::min<size_t>(bytes, size_t(at + PAGE - offset));
        std::memcpy(to, p + (offset - at), here);
        to += here;
        offset += here;
        bytes -= here;
    }
    return true;
}

// T sets how many bytes are read and `decode` their order; `out` is left alone when the read
// fails.
template <typename T>
bool TablePages::decoded(uint64_t offset, T& out, T (*decode)(const uint8_t*)) {
    uint8_t b[sizeof(T)];
    if (!read(offset, b, sizeof b)) return false;
    out = decode(b);
    return true;
}

bool TablePages::le32(uint64_t offset, uint32_t& out) { return decoded(offset, out, get32); }
bool TablePages::le64(uint64_t offset, uint64_t& out) { return decoded(offset, out, get64); }
bool TablePages::be64(uint64_t offset, uint64_t& out) { return decoded(offset, out, get_be64); }

std::unique_ptr<FormatMap> open_format_map(const ImageChain& chain, const std::string& format) {
    // The image, or a VMDK descriptor's extents: a backing file or a data
    // file is qemu-nbd's to read.
    if (chain.nodes.size() != 1 || chain.nodes[0].data_file) return nullptr;
    // Asked before the count of files, since a descriptor's extents may be several.
    if (format == "vmdk") return vmdk_map(chain);
    if (chain.files.size() != 1) return nullptr;
    const ChainFile& image = chain.files[0];
    const int fd = image.fd.get();
    const uint64_t size = uint64_t(image.st.st_size);
    if (format == "qcow2") return qcow2_map(fd, size);
    if (format == "vdi") return vdi_map(fd, size);
    if (format == "vhdx") return vhdx_map(fd, size);
    return nullptr;
}

}   // namespace pc
