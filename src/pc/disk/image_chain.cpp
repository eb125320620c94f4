// SPDX-License-Identifier: MIT
#include "pc/disk/image_chain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "pc/common/json_text.h"
#include "pc/disk/image_locks.h"
#include "platform/byte_order.h"

namespace pc {

namespace {

// A chain longer than this is no disk anyone keeps.
constexpr int MAX_DEPTH = 16;

// A directory, by descriptor and by the path it has: the walks below
// follow no link, so the path is the directory's real one. `alias` is the
// image directory's path as the setting spells it, through the user's own
// links, by which an image may name its files too.
struct Place {
    UniqueFd dir;
    std::string path;
    std::string alias;
};

// What an image names: a reference and the role it gives the file.
struct Reference {
    std::string role;
    std::string name;
    std::optional<std::string> format;   // the backing format the image records
};

// Holds only when the full count arrives: read_at_fd's reader retries after EINTR and treats a
// short read as failure, so a header cut off by the end of the file is refused and not half
// parsed.
bool read_exact(int fd, uint64_t offset, void* buffer, size_t bytes) {
    return read_at_fd(fd)(offset, buffer, bytes);
}

// "a/./b/../c" as components, none of them "." or ".."; false when ".."
// would climb above the first.
bool normalise(std::string_view path, std::vector<std::string>& out) {
    while (!path.empty()) {
        const size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // A leading or doubled slash gives an empty part, so "/a//b" and "a/b" come out the same.
        // The caller must make a path absolute before the two can be told apart.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The work is on the text alone, before any file is looked at: "/a/../../b" pushes
            // "a", takes it off again and fails at the second "..".
            if (out.empty()) return false;
            out.pop_back();
            continue;
        }
        out.emplace_back(part);
    }
    return true;
}

// Meant for directories that are already absolute. "/" gives an empty list, which is a prefix of
// every path.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    normalise(path, out);
    return out;
}

// The opened file a reference resolved to, and the directory it is in.
struct Resolved {
    UniqueFd fd;
    struct stat st {};
    std::string path;
    Place home;
};

// Walks `parts` from `start`: no component may be a link, the last must
// be a regular file. The reason when it is not.
std::optional<std::string> walk(Place start, const std::vector<std::string>& parts, Resolved& out) {
    // An empty list would mean the starting directory itself, and parts.back() below needs at
    // least one part.
    if (parts.empty()) return std::string("is not a regular file");
    Place here = std::move(start);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        struct stat st;
        // This look gives a link its own message. The O_NOFOLLOW and O_DIRECTORY of the open below
        // still refuse one that is put there between the two calls.
        if (::fstatat(here.dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return "cannot be opened: " + std::string(std::strerror(errno));
        if (S_ISLNK(st.st_mode)) return std::string("leads through a symbolic link, which is never followed");
        UniqueFd next(
            ::openat(here.dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return "cannot be opened: " + std::string(std::strerror(errno));
        here.dir = std::move(next);
        // Path and alias grow in step with the descriptor, so all three go on naming the same
        // directory. The test for "/" keeps "/" plus "a" from becoming "//a".
        here.path += (here.path == "/" ? "" : "/") + parts[i];
        if (!here.alias.empty()) here.alias += (here.alias == "/" ? "" : "/") + parts[i];
    }
    const char* last = parts.back().c_str();
    struct stat named;
    if (::fstatat(here.dir.get(), last, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return "cannot be opened: " + std::string(std::strerror(errno));
    if (S_ISLNK(named.st_mode)) return std::string("is a symbolic link, which is never followed");
    // Devices are never opened: an open alone can do things to one.
    if (!S_ISREG(named.st_mode)) return std::string("is not a regular file");
    UniqueFd fd = open_without_waiting(here.dir.get(), last, O_RDONLY | O_NOFOLLOW);
    if (!fd) return "cannot be opened: " + std::string(std::strerror(errno));
    // The name was looked at before it was opened, and another file may have taken its place
    // since. Device and inode of the opened descriptor must match the first look, and the type is
    // checked again on what is really open.
    if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_dev != named.st_dev ||
        out.st.st_ino != named.st_ino)
        return std::string("changed while it was opened");
    out.fd = std::move(fd);
    out.path = here.path + (here.path == "/" ? "" : "/") + parts.back();
    // The home handed out is the directory of the file found, not the one the walk began in. A
    // backing file's own relative names are resolved from there.
    out.home = std::move(here);
    return std::nullopt;
}

// The descriptor is empty when the directory cannot be opened, so callers test `dir` before they
// use the place. No alias is set here.
Place open_place(const std::string& path) {
    return Place{UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), path, {}};
}

// Where `name`, found in an image in `home`, leads: inside `home`'s tree,
// or inside a directory the setting admits.
std::optional<std::string> resolve(const std::string& name, const Place& home, const ChainRules& rules,
                                   Resolved& out) {
    if (name.empty()) return std::string("is empty");
    if (name.rfind("json:", 0) == 0) return std::string("is a json: name, which is never followed");
    // qemu reads "x:" before any '/' as a protocol: nbd:, http:, file:.
    const size_t colon = name.find(':');
    // A colon counts only before the first slash: "nbd:host" and "a:b/c" are refused, while
    // "./a:b" is a plain file name. With no slash at all, find gives npos, which is greater than
    // any colon's position.
    if (colon != std::string::npos && colon < name.find('/'))
        return "names the protocol '" + name.substr(0, colon + 1) + "', which is never followed";
    const std::string outside = "is outside the image's directory (KORVELT_REFERENCE_DIRS admits others)";
    std::vector<std::string> parts;
    // A relative name is joined to the home before ".." is worked out. From /d/img, "../x" becomes
    // /d/x, which is outside the home but may still lie in an admitted directory.
    if (!normalise(name[0] == '/' ? name : home.path + "/" + name, parts)) return outside;
    // Gives the number of leading components that `dir` accounts for, or none when the name is not
    // strictly below it. Whole components are compared, so /d/img2/x is not beneath /d/img. With
    // home /d/img, the name "sub/base" becomes d, img, sub, base; the answer is 2 and the walk
    // gets sub, base.
    auto beneath = [&parts](const std::string& dir) -> std::optional<size_t> {
        const std::vector<std::string> base = components(dir);
        if (base.size() >= parts.size()) return std::nullopt;
        for (size_t i = 0; i < base.size(); ++i)
            if (base[i] != parts[i]) return std::nullopt;
        return base.size();
    };
    for (const std::string& spelt : {home.path, home.alias}) {
        auto from = spelt.empty() ? std::nullopt : beneath(spelt);
        if (!from) continue;
        // walk uses up the Place it is given, and the home is needed again for the image's next
        // reference, so the walk gets a duplicate. Both spellings start from this same descriptor;
        // the alias is compared as text and never opened.
        Place start{UniqueFd(::fcntl(home.dir.get(), F_DUPFD_CLOEXEC, 0)), home.path, home.alias};
        // The first directory that holds the name decides. If the walk fails here, its reason
        // stands and the admitted directories are not tried.
        return walk(std::move(start), std::vector<std::string>(parts.begin() + long(*from), parts.end()),
                    out);
    }
    for (const std::string& dir : rules.reference_dirs)
        if (auto from = beneath(dir)) {
            Place start = open_place(dir);
            if (!start.dir) return "cannot be opened: " + std::string(std::strerror(errno));
            return walk(std::move(start), std::vector<std::string>(parts.begin() + long(*from), parts.end()),
                        out);
        }
    return outside;
}

// The NUL-free text at `offset`, at most `bytes` long.
std::optional<std::string> text_at(int fd, uint64_t offset, size_t bytes, uint64_t limit) {
    // Compared by subtraction because `offset` comes from the image and offset + bytes could wrap
    // around. A length of zero is no text; text that begins with a NUL comes back as an empty
    // string, which resolve refuses as a name.
    if (bytes == 0 || offset >= limit || bytes > limit - offset) return std::nullopt;
    std::string s(bytes, '\0');
    if (!read_exact(fd, offset, s.data(), bytes)) return std::nullopt;
    s.resize(strnlen(s.data(), s.size()));
    return s;
}

struct Header {
    std::vector<Reference> references;
    // Set only for the text form of a VMDK; its presence is what makes add_image write a copy for
    // qemu.
    std::optional<std::string> descriptor;   // a VMDK descriptor file's text
};

constexpr uint64_t QCOW2_INCOMPAT_DATA_FILE = 1u << 2;
constexpr uint32_t QCOW2_EXT_BACKING_FORMAT = 0xE2792ACA;
constexpr uint32_t QCOW2_EXT_DATA_FILE = 0x44415441;
constexpr size_t QCOW2_V2_HEADER = 72;

std::optional<std::string> qcow2_references(int fd, uint64_t size, Header& out) {
    // An image shorter than 104 bytes is read only as far as the 72 bytes of a version 2 header,
    // and the rest of the buffer stays zero.
    uint8_t h[104] = {};
    if (!read_exact(fd, 0, h, size < sizeof h ? QCOW2_V2_HEADER : sizeof h))
        return std::string("its header cannot be read");
    const uint32_t version = get_be32(h + 4), cluster_bits = get_be32(h + 20);
    // 16 bits give clusters of 65536 bytes. A value outside 9 to 21 falls back to 512, which also
    // keeps the shift below the width of the type.
    const uint64_t cluster = cluster_bits >= 9 && cluster_bits <= 21 ? uint64_t(1) << cluster_bits : 512;
    // A version 2 header ends at byte 72, so what stands there is a feature field only from
    // version 3 on.
    const uint64_t backing_offset = get_be64(h + 8), incompatible = version >= 3 ? get_be64(h + 72) : 0;
    const uint32_t backing_size = get_be32(h + 16);
    const size_t header_length = version >= 3 ? get_be32(h + 100) : QCOW2_V2_HEADER;
    std::optional<std::string> backing_format, data_file;
    // The header extensions, in the first cluster after the header.
    for (uint64_t at = header_length; at + 8 <= cluster && at + 8 <= size;) {
        uint8_t e[8];
        if (!read_exact(fd, at, e, sizeof e)) break;
        const uint32_t type = get_be32(e), length = get_be32(e + 4);
        // Type 0 ends the list. A length above a cluster ends it too, without an error: extensions
        // found before it still count.
        if (type == 0 || length > cluster) break;
        if (type == QCOW2_EXT_BACKING_FORMAT) backing_format = text_at(fd, at + 8, length, size);
        if (type == QCOW2_EXT_DATA_FILE) data_file = text_at(fd, at + 8, length, size);
        // The data is padded to a multiple of 8. A format name of 5 bytes, "qcow2", takes 8, so
        // with the 8 bytes of type and length the next extension is 16 further on. The sum is done
        // in 64 bits so that a length near the top of 32 bits cannot wrap.
        at += 8 + ((uint64_t(length) + 7) & ~uint64_t(7));
    }
    if (backing_offset != 0) {
        // qemu takes the name only from the first cluster, and of at most 1023 bytes.
        if (backing_size == 0 || backing_size > 1023 || backing_offset + backing_size > cluster)
            return std::string("its backing file's name lies outside its header");
        // The test above holds the name to the first cluster; text_at also holds it to the file's
        // real size, which may be smaller.
        auto name = text_at(fd, backing_offset, backing_size, size);
        if (!name) return std::string("its backing file's name cannot be read");
        out.references.push_back({"backing file", *name, backing_format});
    }
    // The feature bit decides. A data file extension without the bit adds no reference, and the
    // bit without a name is refused.
    if (incompatible & QCOW2_INCOMPAT_DATA_FILE) {
        if (!data_file) return std::string("it has an external data file and names none");
        out.references.push_back({"data file", *data_file, std::nullopt});
    }
    return std::nullopt;
}

std::optional<std::string> qcow_references(int fd, uint64_t size, Header& out) {
    uint8_t h[20];
    if (!read_exact(fd, 0, h, sizeof h)) return std::string("its header cannot be read");
    const uint64_t offset = get_be64(h + 8);
    const uint32_t bytes = get_be32(h + 16);
    if (offset == 0) return std::nullopt;
    if (bytes == 0 || bytes > 1023) return std::string("its backing file's name is too long");
    auto name = text_at(fd, offset, bytes, size);
    if (!name) return std::string("its backing file's name cannot be read");
    // The header gives no backing format, so add_backing has to tell it from the file's contents.
    out.references.push_back({"backing file", *name, std::nullopt});
    return std::nullopt;
}

constexpr uint64_t QED_F_BACKING_FILE = 0x01, QED_F_BACKING_FORMAT_NO_PROBE = 0x04;

std::optional<std::string> qed_references(int fd, uint64_t size, Header& out) {
    uint8_t h[64];
    if (!read_exact(fd, 0, h, sizeof h)) return std::string("its header cannot be read");
    const uint64_t features = get64(h + 16);
    if (!(features & QED_F_BACKING_FILE)) return std::nullopt;
    // Header size in clusters times cluster size, widened first because the product of two 32-bit
    // fields may need 64 bits: 1 cluster of 65536 bytes lets the name end at byte 65536 at the
    // latest.
    const uint64_t header_bytes = uint64_t(get32(h + 12)) * get32(h + 4);
    const uint32_t offset = get32(h + 56), bytes = get32(h + 60);
    if (bytes == 0 || bytes > 1023 || uint64_t(offset) + bytes > header_bytes)
        return std::string("its backing file's name lies outside its header");
    auto name = text_at(fd, offset, bytes, size);
    if (!name) return std::string("its backing file's name cannot be read");
    std::optional<std::string> format;
    // "raw" makes add_backing take the file as it is. Without the flag the format stays unset and
    // the contents are examined.
    if (features & QED_F_BACKING_FORMAT_NO_PROBE) format = "raw";
    out.references.push_back({"backing file", *name, format});
    return std::nullopt;
}

// qemu finds a VMDK's parent by the first "parentFileNameHint" in the
// descriptor text, wherever it stands, and takes what follows the '="'.
constexpr size_t VMDK_DESC_SIZE = 20 * 512;
constexpr uint64_t MAX_VMDK_DESCRIPTOR = 64 * 1024;

void vmdk_parent(std::string_view text, Header& out) {
    constexpr std::string_view KEY = "parentFileNameHint";
    const size_t at = text.find(KEY);
    if (at == std::string_view::npos || at + KEY.size() + 2 > text.size()) return;
    // The two characters after the key are stepped over without being compared. In
    // parentFileNameHint="base.vmdk" the key is 18 long, so the name starts 20 characters after
    // the key does and runs up to the next quote.
    const std::string_view rest = text.substr(at + KEY.size() + 2);
    const size_t end = rest.find('"');
    if (end == std::string_view::npos) return;
    out.references.push_back({"backing file", std::string(rest.substr(0, end)), std::nullopt});
}

// An extent line as qemu's sscanf reads it: access, sectors, type, the
// name in quotes, an offset. Only "RW" extents are opened.
struct ExtentLine {
    // The first character after the opening quote, and the closing quote itself. Replacing what
    // lies between them leaves both quotes in place.
    size_t name_begin = 0, name_end = 0;   // within the line
};

// The line must hold no NUL: strchr would find it as the end of its set and count it as a space.
// Both callers pass text already cut at its first NUL. For RW 63 FLAT "a.vmdk" 0 the result marks
// a.vmdk; what follows the closing quote is not examined.
std::optional<ExtentLine> extent_line(std::string_view line) {
    size_t i = 0;
    auto space = [&] {
        while (i < line.size() && std::strchr(" \t\r\v\f", line[i])) ++i;
    };
    auto token = [&](size_t most) {
        const size_t from = i;
        while (i < line.size() && i - from < most && !std::strchr(" \t\r\n\v\f", line[i])) ++i;
        return line.substr(from, i - from);
    };
    space();
    // The first word must be exactly "RW" with white space after it, so "RWX", "rw" and "RDONLY"
    // are no match.
    if (token(10) != "RW" || i >= line.size() || !std::strchr(" \t\r\v\f", line[i])) return std::nullopt;
    space();
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
    // Only the presence of digits matters; the number is not kept, and white space after it is
    // optional.
    const size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
    space();
    if (token(10).empty()) return std::nullopt;
    space();
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    ExtentLine e;
    e.name_begin = ++i;
    // A name may have at most 511 characters. The loop stops on a longer one before its quote, so
    // the test below turns the line away; an empty or unclosed name goes the same way.
    while (i < line.size() && i - e.name_begin < 511 && line[i] != '"' && line[i] != '\r' && line[i] != '\n')
        ++i;
    if (i == e.name_begin || i >= line.size() || line[i] != '"') return std::nullopt;
    e.name_end = i;
    return e;
}

std::optional<std::string> vmdk_references(int fd, uint64_t size, Header& out) {
    uint8_t magic[4];
    if (!read_exact(fd, 0, magic, sizeof magic)) return std::string("its header cannot be read");
    const bool sparse = std::memcmp(magic, "KDMV", 4) == 0 || std::memcmp(magic, "COWD", 4) == 0;
    if (sparse) {
        // A sparse VMDK is its own extent; its embedded descriptor may name a parent.
        if (size > 512) {
            // With 20 * 512 = 10240 bytes as the most, an image of 4096 bytes gives 4096 - 512 =
            // 3584. Capping at the file's end matters because read_exact fails on a short read.
            const size_t bytes = size_t(std::min<uint64_t>(VMDK_DESC_SIZE, size - 512));
            std::string text(bytes, '\0');
            if (!read_exact(fd, 512, text.data(), bytes)) return std::string("its descriptor cannot be read");
            text.resize(strnlen(text.data(), text.size()));
            vmdk_parent(text, out);
        }
        return std::nullopt;
    }
    // A descriptor is a little text file; the limit is the one its
    // recognition holds it to.
    if (size > MAX_VMDK_DESCRIPTOR) return std::string("it is too large for a VMDK descriptor");
    std::string text(size_t(size), '\0');
    if (!read_exact(fd, 0, text.data(), text.size())) return std::string("its descriptor cannot be read");
    text.resize(strnlen(text.data(), text.size()));
    // The parent is looked for in the first 10240 bytes only, while the loop below looks for
    // extents in the whole text. References are added in the order of their lines, which
    // descriptor_copy relies on.
    vmdk_parent(std::string_view(text).substr(0, VMDK_DESC_SIZE), out);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (auto e = extent_line(std::string_view(text).substr(start, end - start)))
            out.references.push_back(
                {"extent", text.substr(start + e->name_begin, e->name_end - e->name_begin), std::nullopt});
        start = end + 1;
    }
    // Moved out last, since the names above are cut from this text.
    out.descriptor = std::move(text);
    return std::nullopt;
}

std::optional<std::string> references_of(int fd, uint64_t size, const ImageFormat& format, Header& out) {
    if (format.name == "qcow2") return qcow2_references(fd, size, out);
    if (format.name == "qcow") return qcow_references(fd, size, out);
    if (format.name == "qed") return qed_references(fd, size, out);
    if (format.name == "vmdk") return vmdk_references(fd, size, out);
    return std::nullopt;   // no other format qemu reads names another file
}

bool takes_backing(const std::string& driver) {
    return driver == "qcow2" || driver == "qcow" || driver == "qed" || driver == "vmdk";
}

// The descriptor as qemu is to read it: every RW extent named by the
// descriptor the program opened for it, in a file of its own that no one
// else can reach. A line that starts as an extent but does not parse as
// one is dropped, so that nothing is named that was not looked at.
std::optional<UniqueFd> descriptor_copy(const std::string& text, const std::vector<int>& extent_fds,
                                        std::string& error) {
    // The text is split and parsed exactly as vmdk_references did it, so the n-th extent line here
    // belongs to the n-th entry of `extent_fds`. The caller must pass one entry for each such
    // line, in that order.
    std::string copy;
    size_t next = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const std::string_view line = std::string_view(text).substr(start, end - start);
        // The first word of the line. On a blank line find_first_not_of gives npos, which min
        // turns into the line's length so that substr stays in range.
        std::string_view first = line.substr(std::min(line.find_first_not_of(" \t\r\v\f"), line.size()));
        first = first.substr(0, first.find_first_of(" \t\r\v\f"));
        if (auto e = extent_line(line)) {
            copy.append(line.substr(0, e->name_begin));
            // The entries are indexes into the chain's files, not descriptor numbers. An extent at
            // files[1] is written as "/dev/fd/5", since the files start at 4.
            copy += "/dev/fd/" + std::to_string(CHAIN_FIRST_FD + extent_fds[next++]);
            copy.append(line.substr(e->name_end));
        } else if (first != "RW") {
            copy.append(line);
        }
        // A dropped line still leaves its newline, and a last line that had none gets none.
        if (!last) copy += '\n';
        start = end + 1;
    }
    UniqueFd fd(::memfd_create("vmdk-descriptor", MFD_CLOEXEC));
    // Everything must go in with one write; a shorter count is treated as a failure, so qemu is
    // not given half a descriptor.
    bool written = fd && ::write(fd.get(), copy.data(), copy.size()) == ssize_t(copy.size());
    if (!written) {
        error = "cannot copy its descriptor: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    return fd;
}

// Builds the chain by two methods that call each other: add_image reads one header and follows its
// references, and add_backing locks and identifies a backing file, then passes it to add_image one
// level deeper. Both append to the caller's chain, which must outlive the builder. After a failure
// the chain is only partly filled and `error` holds the reason.
class Builder {
public:
    Builder(ImageChain& chain, const ChainRules& rules, std::chrono::milliseconds lock_wait)
        : chain_(chain), rules_(rules), lock_wait_(lock_wait) {}

    // Adds the image open as `file` and all it reaches; its node's index.
    std::optional<size_t> add_image(ChainFile file, const ImageFormat& format, Place home, int depth,
                                    std::string& error);

private:
    // The words that name a reference in a refusal.
    std::string about(const Reference& r, size_t referrer) const {
        // The image itself, file 0, is left unnamed. One level down a message begins: the backing
        // file '/d/base.qcow2': its backing file 'old.img'.
        const ChainFile& f = chain_.files[referrer];
        return (referrer == 0 ? "" : "the " + f.role + " '" + f.path + "': ") + "its " + r.role + " '" +
               r.name + "'";
    }
    std::optional<size_t> add_backing(const Reference& r, size_t referrer, Resolved found, int depth,
                                      std::string& error);

    ImageChain& chain_;
    const ChainRules& rules_;
    std::chrono::milliseconds lock_wait_;
};

std::optional<size_t> Builder::add_backing(const Reference& r, size_t referrer, Resolved found, int depth,
                                           std::string& error) {
    const std::string said = about(r, referrer);
    // Nothing writes a base: it is held as a reader holds an image.
    if (!lock_within(found.fd.get(), LOCK_SH, lock_wait_)) {
        error = said + " is " + (errno == EWOULDBLOCK ? "in use by another process" : std::strerror(errno));
        return std::nullopt;
    }
    std::optional<ImageFormat> format;
    std::string why;
    // A recorded "raw" is taken at its word and the contents are not examined. A raw disk's guest
    // can write any bytes to the first sector, and a qcow2 header there must not turn the disk
    // into an image that names files.
    if (r.format && *r.format == "raw") {
        format = raw_format();
    } else {
        format = recognise_image_fd(found.fd.get(), why);
        if (!format) {
            error = said + ": " + why;
            return std::nullopt;
        }
        if (auto wrong = not_a_file_of(*format, uint64_t(found.st.st_size), read_at_fd(found.fd.get()))) {
            error = said + " reads as " + *wrong + ", but is no " + format->name + " image";
            return std::nullopt;
        }
        // An overlay that records "vmdk" over a file recognised as qcow2 is refused, since reading
        // it either way would contradict one of the two. With no recorded format, whatever was
        // recognised is used, raw included.
        if (r.format && *r.format != format->name) {
            error = said + " is " + format->what + ", not the " + *r.format + " image the overlay says";
            return std::nullopt;
        }
    }
    ChainFile file;
    file.fd = std::move(found.fd);
    file.path = found.path;
    file.role = r.role;
    file.st = found.st;
    return add_image(std::move(file), *format, std::move(found.home), depth + 1, error);
}

std::optional<size_t> Builder::add_image(ChainFile file, const ImageFormat& format, Place home, int depth,
                                         std::string& error) {
    // The image is depth 0, so up to 16 backing files may lie below it. This also puts an end to
    // images that name each other in a circle.
    if (depth > MAX_DEPTH) {
        error = "its chain of backing files is longer than " + std::to_string(MAX_DEPTH);
        return std::nullopt;
    }
    const std::string driver = format.name == "raw" ? "raw" : format.name;
    file.format = driver;
    // File and node are appended before any reference is followed, so the image gets index 0 in
    // both lists. Descriptor and size are copied out first because `file` is moved away.
    const size_t index = chain_.files.size();
    const int fd = file.fd.get();
    const uint64_t size = uint64_t(file.st.st_size);
    chain_.files.push_back(std::move(file));
    // Kept as an index: following a backing file appends to `nodes`, which may move its elements
    // and leave a reference or pointer dangling.
    const size_t node = chain_.nodes.size();
    chain_.nodes.push_back({driver, index, index, takes_backing(driver), std::nullopt, std::nullopt});

    Header header;
    if (auto why = references_of(fd, size, format, header)) {
        error =
            (index == 0 ? "" : "the " + chain_.files[index].role + " '" + chain_.files[index].path + "': ") +
            *why;
        return std::nullopt;
    }
    // Positions in chain_.files, in the order of the extent lines. They need not be consecutive to
    // the image's own, as a parent named by the descriptor is added first with all its files.
    std::vector<int> extent_fds;
    for (const Reference& r : header.references) {
        Resolved found;
        if (auto why = resolve(r.name, home, rules_, found)) {
            error = about(r, index) + " " + *why;
            return std::nullopt;
        }
        if (r.role == "backing file") {
            auto backing = add_backing(r, index, std::move(found), depth, error);
            if (!backing) return std::nullopt;
            chain_.nodes[node].backing = *backing;
            continue;
        }
        const size_t at = chain_.files.size();
        // Data files and extents hold plain data: they are opened and listed, but no format is
        // recognised in them, so they get no node and nothing they contain is followed.
        chain_.files.push_back({std::move(found.fd), found.path, r.role, found.st, ""});
        if (r.role == "data file") chain_.nodes[node].data_file = at;
        if (r.role == "extent") extent_fds.push_back(int(at));
    }
    if (header.descriptor) {
        auto copy = descriptor_copy(*header.descriptor, extent_fds, error);
        if (!copy) return std::nullopt;
        // qemu-nbd is to read the copy, so `file` moves to it, while `named_file` keeps the
        // original descriptor for options_by_path. The copy is appended after the extents, whose
        // numbers it already contains.
        chain_.nodes[node].file = chain_.files.size();
        ChainFile f;
        f.fd = std::move(*copy);
        chain_.files.push_back(std::move(f));
    }
    return node;
}

std::string file_node(const std::string& name) {
    return "{\"driver\":\"file\",\"filename\":" + json_string(name) + "}";
}

// Writes node `n` and, nested within it, the nodes of its backing files. `name` turns a file index
// into a file name, which is the only difference between the two kinds of options.
std::string node_text(const ImageChain& chain, size_t n, const std::function<std::string(size_t)>& name) {
    const ImageChain::Node& node = chain.nodes[n];
    std::string out = "{\"driver\":" + json_string(node.driver) + ",\"file\":" + file_node(name(node.file));
    // The null is written out because qemu, given no "backing" at all, would open whatever the
    // image's header names. Drivers without backing files get no such key.
    if (node.takes_backing)
        out += ",\"backing\":" + (node.backing ? node_text(chain, *node.backing, name) : std::string("null"));
    if (node.data_file) out += ",\"data-file\":" + file_node(name(*node.data_file));
    return out + "}";
}

}   // namespace

// File i is expected at descriptor 4 + i: the image is /dev/fd/4 and the next file /dev/fd/5.
// Whoever starts qemu-nbd must pass the files in list order without gaps.
std::string ImageChain::options() const {
    // The descriptor copies name the extents by the same numbers.
    return "json:" +
           node_text(*this, 0, [](size_t i) { return "/dev/fd/" + std::to_string(CHAIN_FIRST_FD + int(i)); });
}

std::string ImageChain::options_by_path() const {
    // A user's qemu reads the descriptor itself, and its extents by the
    // names that were looked at here.
    std::vector<size_t> named(files.size());
    for (size_t i = 0; i < files.size(); ++i) named[i] = i;
    // Sends a descriptor's copy, which has no path, back to the original. With the descriptor at
    // 0, one extent at 1 and the copy at 2, named[2] becomes 0. For other nodes the two indexes
    // are equal and nothing changes.
    for (const Node& n : nodes) named[n.file] = n.named_file;
    return "json:" + node_text(*this, 0, [this, &named](size_t i) { return files[named[i]].path; });
}

std::optional<ImageChain> open_image_chain(UniqueFd image, const std::string& path, const ImageFormat& format,
                                           const ChainRules& rules, std::chrono::milliseconds lock_wait,
                                           std::string& error) {
    ImageChain chain;
    ChainFile top;
    if (::fstat(image.get(), &top.st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    top.fd = std::move(image);
    top.path = path;
    top.role = "image";
    // The image's own directory, as the setting names it.
    const size_t slash = path.rfind('/');
    // "disk.img" gives ".", "/disk.img" gives "/" and "d/disk.img" gives "d".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char real[PATH_MAX];
    // The home's path must be free of links, because resolve compares names with it part by part.
    if (!::realpath(dir.c_str(), real)) {
        error = "cannot open its directory: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    Place home = open_place(real);
    char cwd[PATH_MAX];
    std::vector<std::string> spelt;
    // For a setting of /home/u/link/disk.img where link leads to /data, the home is /data and the
    // alias /home/u/link, so an image may name /home/u/link/base.img. If the working directory
    // cannot be told, there is just no alias; the image is still opened.
    if (dir[0] == '/' || ::getcwd(cwd, sizeof cwd))
        if (normalise(dir[0] == '/' ? dir : std::string(cwd) + "/" + dir, spelt)) {
            std::string alias;
            for (const std::string& part : spelt) alias += "/" + part;
            if (alias.empty()) alias = "/";
            // An alias equal to the real path would add nothing, so it stays empty and resolve
            // passes over it.
            if (alias != home.path) home.alias = alias;
        }
    if (!home.dir) {
        error = "cannot open its directory: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    Builder builder(chain, rules, lock_wait);
    // The image's format is the caller's and is not checked again here, and no lock is taken on
    // it; both are done only for backing files.
    if (!builder.add_image(std::move(top), format, std::move(home), 0, error)) return std::nullopt;
    return chain;
}

}   // namespace pc
