// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "inspect/commands.h"
#include "inspect/text.h"
#include "pc/common/nbd_uri.h"
#include "pc/common/sha256.h"
#include "pc/common/unique_fd.h"
#include "pc/dos/partition_table.h"
#include "pc/interfaces/disk.h"
#include "pc/settings/config.h"
#include "record/check_record.h"

namespace inspect {

using json::Value;
namespace fs = std::filesystem;

namespace {

// The keys of a sidecar and whether each is a number. Sidecars of format 1
// have none of the identity and digests of format 2.
struct Key {
    const char* key;
    bool number;
    bool since_2;
};
const Key SIDECAR_KEYS[] = {
    {"format", true, false},         {"kept", false, false},       {"image", false, false},
    {"setting", false, true},        {"disk_format", false, true}, {"bios_drive", true, false},
    {"cylinder", true, false},       {"head", true, false},        {"sector", true, false},
    {"sector_number", true, false},  {"count", true, false},       {"kept_sha256", false, true},
    {"written_sha256", false, true}, {"time", false, false},       {"program", false, false},
    {"operation", false, false}};

// More than any sidecar KORVELT writes, and than one BIOS write's sectors.
constexpr size_t MAX_SIDECAR = 64 * 1024;
constexpr uint64_t MAX_COUNT = 255;

// A file of the keep directory, by its name there alone: never a link,
// never anything but a regular file, never more than `limit` bytes.
std::optional<std::string> read_kept_file(int dir, const std::string& name, uint64_t limit,
                                          std::string& why) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        why = "is no file of the keep directory";
        return std::nullopt;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = errno == ENOENT ? "is missing" : "cannot be read";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        return std::nullopt;
    }
    pc::UniqueFd fd = pc::open_without_waiting(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot be read";
        return std::nullopt;
    }
    if (uint64_t(st.st_size) > limit) {
        why = "holds " + std::to_string(st.st_size) + " bytes, more than " + std::to_string(limit);
        return std::nullopt;
    }
    std::string out(size_t(st.st_size), '\0');
    if (::pread(fd.get(), out.data(), out.size(), 0) != ssize_t(out.size())) {
        why = "cannot be read";
        return std::nullopt;
    }
    return out;
}

// What the kept bytes look like.
std::string what_it_is(const std::string& bytes, uint64_t sector_number) {
    if (bytes.size() < SECTOR_SIZE) return "data";
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    if (sector_number == 0 && pc::valid_partition_table(s)) return "a master boot record";
    if (pc::looks_like_fat_boot_sector(s))
        return "a boot record, OEM name \"" + shown(bytes.substr(3, 8), true) + "\"";
    if (s[510] == 0x55 && s[511] == 0xAA) return "a sector with the 55AA signature";
    return "data";
}

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string absolute(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The BIOS disks the current settings name. The sidecar's image decides
// nothing: a kept write is shown against the disk that is the same file
// (or, for an NBD export, the same URI), opened as korvelt opens it.
class Disks {
public:
    explicit Disks(const pc::Config& config) : config_(config) {
        auto add = [this](const std::optional<pc::DiskSetting>& d, const std::string& name) {
            if (!d) return;
            Named n{name, *d, pc::is_nbd_uri(d->path), {}, {}};
            if (!n.uri) {
                if (::stat(d->path.c_str(), &n.st) != 0) return;
                n.real = absolute(d->path);
            }
            named_.push_back(std::move(n));
        };
        for (size_t i = 0; i < config.floppies.size(); ++i)
            add(config.floppies[i], "KORVELT_FD" + std::to_string(i));
        for (size_t i = 0; i < config.hard_disks.size(); ++i)
            add(config.hard_disks[i], "KORVELT_HD" + std::to_string(i));
    }

    struct Named {
        std::string setting;
        pc::DiskSetting disk;
        bool uri;
        struct stat st;
        std::string real;
    };

    // The disk the sidecar was kept from, if the settings name it.
    const Named* find(const Value& sidecar) const {
        const std::string image = sidecar.find("image")->text;
        const Value* device = sidecar.find("device");
        const Value* inode = sidecar.find("inode");
        const bool identified = device && inode && device->integer() && inode->integer();
        for (const Named& n : named_) {
            if (n.uri) {
                if (n.disk.path == image && !identified) return &n;
            } else if (identified) {
                if (uint64_t(*device->integer()) == uint64_t(n.st.st_dev) &&
                    uint64_t(*inode->integer()) == uint64_t(n.st.st_ino))
                    return &n;
            } else if (!device && n.real == image) {
                return &n;   // a sidecar of format 1 names the image by its absolute path
            }
        }
        return nullptr;
    }

    // The disk, opened for reading as korvelt opens it; none when it cannot be.
    pc::Disk* open(const Named& n) {
        auto it = opened_.find(n.setting);
        if (it != opened_.end()) return it->second.get();
        pc::DiskOptions options;
        options.lock_wait = config_.lock_wait;
        options.setting = n.setting;
        options.format = n.disk.format;
        options.reference_dirs = config_.reference_dirs;
        std::string ignored;
        return (opened_[n.setting] = pc::open_disk(n.disk.path, options, ignored)).get();
    }

private:
    const pc::Config& config_;
    std::vector<Named> named_;
    std::map<std::string, std::unique_ptr<pc::Disk>> opened_;
};

// The command that writes the kept bytes back through the path korvelt
// wrote them: dd into a raw image or fixed VHD, qemu-io with the disk's own
// block options for every other format, qemu-io over NBD for an export.
std::string undo_line(const Disks::Named& n, pc::Disk& disk, const std::string& kept, uint64_t offset,
                      uint64_t bytes) {
    const std::string write =
        shell_quoted("write -s /dev/stdin " + std::to_string(offset) + " " + std::to_string(bytes));
    if (n.uri)
        return "qemu-io -f raw -c " + write + " " + shell_quoted(n.disk.path) + " < " + shell_quoted(kept);
    if (const std::string options = disk.qemu_options(); !options.empty())
        return "qemu-io -c " + write + " " + shell_quoted(options) + " < " + shell_quoted(kept);
    return "dd if=" + shell_quoted(kept) + " of=" + shell_quoted(n.real) +
           " bs=512 seek=" + std::to_string(offset / SECTOR_SIZE) +
           " count=" + std::to_string(bytes / SECTOR_SIZE) + " conv=notrunc";
}

// One sidecar and its data file; false when the pair is damaged.
bool report_pair(Report& r, const fs::path& dir, int dir_fd, const std::string& sidecar, Disks& disks) {
    auto e = r.entry(sidecar);
    r.field("sidecar", "", Value::of(sidecar));
    std::string problem, why;
    std::optional<json::Value> doc;
    if (auto text = read_kept_file(dir_fd, sidecar, MAX_SIDECAR, why)) {
        doc = json::parse(*text, &why);
        if (!doc) problem = "the sidecar is no JSON document: " + why;
    } else {
        problem = "the sidecar " + why;
    }
    const json::Value* format = problem.empty() ? doc->find("format") : nullptr;
    const bool second = format && format->integer() && *format->integer() >= 2;
    for (const Key& k : SIDECAR_KEYS) {
        if (!problem.empty()) break;
        if (k.since_2 && !second) continue;
        const json::Value* v = doc->find(k.key);
        if (!v || (k.number ? !v->integer() || *v->integer() < 0 : !v->is(json::Value::Kind::string)))
            problem = std::string("the sidecar lacks a right \"") + k.key + "\"";
    }
    std::optional<std::string> data;
    if (problem.empty()) {
        const std::string name = doc->find("kept")->text;
        const uint64_t count = uint64_t(*doc->find("count")->integer());
        const uint64_t expected = count * SECTOR_SIZE;
        if (count == 0 || count > MAX_COUNT) {
            problem = "the sidecar's count " + std::to_string(count) + " is no BIOS write's";
        } else if (!(data = read_kept_file(dir_fd, name, expected, why))) {
            problem = "its data file " + name + " " + why;
        } else if (data->size() != expected) {
            problem = "its data file holds " + std::to_string(data->size()) + " bytes, not " +
                      std::to_string(expected);
        } else if (second && pc::sha256_hex(data->data(), data->size()) != doc->find("kept_sha256")->text) {
            problem = "its data file " + name + " does not hold the bytes kept (another SHA-256)";
        }
    }
    r.field("problem", "", problem.empty() ? Value() : Value::of(problem));
    if (!problem.empty()) {
        r.field("kept", "", Value());
        r.field("disk", "", Value());
        r.field("image_now", "", Value());
        r.field("undo", "", Value());
        r.line("damaged: " + problem);
        return false;
    }
    const auto number = [&](const char* key) { return uint64_t(*doc->find(key)->integer()); };
    const std::string image = doc->find("image")->text;
    const uint64_t sector_number = number("sector_number"), count = number("count");
    r.field("kept", "", *doc);
    r.line("kept " + std::to_string(count) + " sector" + (count == 1 ? "" : "s") + " of " + image + " at " +
           std::to_string(sector_number) + " (BIOS drive " + hex8h(uint8_t(number("bios_drive"))) +
           ", cylinder " + std::to_string(number("cylinder")) + ", head " + std::to_string(number("head")) +
           ", sector " + std::to_string(number("sector")) + ")");
    r.line("before " + doc->find("program")->text + " " + doc->find("operation")->text + " wrote there, " +
           doc->find("time")->text + ": " + what_it_is(*data, sector_number));
    const Disks::Named* named = disks.find(*doc);
    pc::Disk* disk = named ? disks.open(*named) : nullptr;
    r.field("disk", "", named ? Value::of(named->setting) : Value());
    const uint64_t offset = sector_number * SECTOR_SIZE;
    std::string now(data->size(), '\0');
    const bool readable =
        disk && offset + now.size() <= disk->size() && disk->read(offset, now.data(), now.size()) == 0;
    const char* state = !named         ? "not named"
                        : !readable    ? "unreadable"
                        : now == *data ? "kept bytes"
                                       : "other bytes";
    r.field("image_now", "", Value::of(state));
    // A repair may write back the very bytes that were there.
    const bool same_written = doc->find("kept_sha256")->text == doc->find("written_sha256")->text;
    r.line(!named      ? std::string("no disk of the settings is this image: name it (" +
                                     (second ? doc->find("setting")->text : std::string("KORVELT_HD0")) +
                                     "=IMAGE) to read it and undo the write")
           : !readable ? "the disk " + named->setting + " cannot be read now"
           : now == *data && same_written
               ? "the disk " + named->setting + " holds these bytes: the write put the same bytes there"
           : now == *data ? "the disk " + named->setting + " holds these bytes again: the write was undone"
                          : "the disk " + named->setting + " holds other bytes there now");
    if (!disk) {
        r.field("undo", "", Value());
        return true;
    }
    const std::string undo =
        undo_line(*named, *disk, (dir / doc->find("kept")->text).string(), offset, data->size());
    r.field("undo", "", Value::of(undo));
    r.line("undo: " + undo);
    return true;
}

}   // namespace

int run_show_kept(Report& r, const Options& o) {
    if (o.args.size() != 1 || o.args[0].host)
        throw Failure("show-kept takes the directory KORVELT_KEEP names");
    pc::Config config;
    if (auto error = pc::parse_config(o.envp, "korvelt-inspect", config)) throw Failure(*error);
    Disks disks(config);
    std::error_code error;
    const fs::path dir = fs::absolute(o.args[0].text, error);
    pc::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) throw Failure("cannot read " + dir.string() + ": " + std::strerror(errno));
    std::vector<std::string> sidecars, data;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::path p = it->path();
        if (p.extension() == ".json") sidecars.push_back(p.filename().string());
        if (p.extension() == ".bin") data.push_back(p.filename().string());
    }
    if (error) throw Failure("cannot read " + dir.string() + ": " + error.message());
    std::sort(sidecars.begin(), sidecars.end());
    bool damaged = false;
    {
        auto list = r.list("kept", "");
        for (const std::string& s : sidecars)
            damaged = !report_pair(r, dir, dir_fd.get(), s, disks) || damaged;
    }
    {
        // Data whose sidecar is gone tells no more where it came from.
        auto list = r.list("without_sidecar", "");
        std::sort(data.begin(), data.end());
        for (const std::string& d : data) {
            const std::string s = fs::path(d).replace_extension(".json").string();
            if (std::find(sidecars.begin(), sidecars.end(), s) != sidecars.end()) continue;
            damaged = true;
            r.field("", "", Value::of(d));
            r.line(d + ": kept data without its sidecar");
        }
    }
    r.field("count", "", Value::of(uint64_t(sidecars.size())));
    r.line(sidecars.empty() ? "Nothing kept in " + dir.string() + "."
                            : std::to_string(sidecars.size()) + " kept write" +
                                  (sidecars.size() == 1 ? "" : "s") + " in " + dir.string() + ".");
    return damaged ? 1 : 0;
}

}   // namespace inspect
