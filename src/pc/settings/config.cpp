// SPDX-License-Identifier: MIT
#include "pc/settings/config.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "pc/common/nbd_uri.h"
#include "pc/common/number.h"
#include "pc/host/host_drive.h"

namespace pc {

namespace {

using Settings = std::map<std::string, std::string>;
using Error = std::optional<std::string>;

Error fail(const std::string& name, const std::string& what) { return name + ": " + what; }

std::string quoted(const std::string& value) { return "'" + value + "'"; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Decimal digits only, at most max_digits of them.
std::optional<uint32_t> number(std::string_view text, size_t max_digits) {
    if (text.size() > max_digits) return std::nullopt;
    auto value = parse_number(text, 10, UINT32_MAX);
    if (!value) return std::nullopt;
    return uint32_t(*value);
}

enum class Kind { file, directory };

// The setting must name something that opens; the image itself is read
// only when the machine is built. With `what`, the file becomes one of the
// machine's own in that role: two settings on one file would each hold a
// lock that keeps the other from writing it, or one would write what the
// other reads.
Error check_path(const std::string& name, const std::string& path, Kind kind, OwnFiles* own = nullptr,
                 const std::string& what = {}) {
    // O_NONBLOCK: a FIFO must not hang the check.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(name, "cannot open " + quoted(path) + ": " + strerror(errno));
    struct stat st;
    int rc = fstat(fd, &st);
    int saved = errno;
    close(fd);
    if (rc != 0) return fail(name, "cannot open " + quoted(path) + ": " + strerror(saved));
    if (kind == Kind::file && !S_ISREG(st.st_mode))
        return fail(name, quoted(path) + " is not a regular file");
    if (kind == Kind::directory && !S_ISDIR(st.st_mode))
        return fail(name, quoted(path) + " is not a directory");
    if (own && !what.empty())
        if (auto other = own->claim(st, name, what))
            return fail(name, quoted(path) + " is " + other->what + " too");
    if (own && kind == Kind::directory) own->set_keep_directory(st);
    return std::nullopt;
}

// The formats a disk setting may name, as qemu names them.
constexpr const char* FORMAT_NAMES[] = {"raw",  "vpc", "vhdx", "qcow",  "qcow2",
                                        "vmdk", "vdi", "qed",  "bochs", "parallels"};

Error parse_format(const std::string& name, const std::string& value, bool uri,
                   std::optional<std::string>& out) {
    std::string known;
    for (const char* f : FORMAT_NAMES) {
        if (value == f && (!uri || value == "raw")) {
            out = value;
            return std::nullopt;
        }
        known += std::string(known.empty() ? "" : ", ") + f;
    }
    if (uri) return fail(name, quoted(value) + ": an NBD export is a raw disk; only raw fits it");
    return fail(name, quoted(value) + " is no image format: " + known);
}

const std::string PREFIX = "KORVELT_";
const std::string DRIVE_PREFIX = "KORVELT_DRIVE_";
const std::string RAM_PREFIX = "KORVELT_RAMDRIVE_";

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool known_name(const std::string& name) {
    static const char* const fixed[] = {
        "KORVELT_FD0",
        "KORVELT_FD1",
        "KORVELT_FD0_MAP",
        "KORVELT_FD1_MAP",
        "KORVELT_HD0",
        "KORVELT_HD1",
        "KORVELT_HD2",
        "KORVELT_HD3",
        "KORVELT_HD0_CHS",
        "KORVELT_HD1_CHS",
        "KORVELT_HD2_CHS",
        "KORVELT_HD3_CHS",
        "KORVELT_HD0_MAP",
        "KORVELT_HD1_MAP",
        "KORVELT_HD2_MAP",
        "KORVELT_HD3_MAP",
        "KORVELT_DOS",
        "KORVELT_BOOT",
        "KORVELT_CWD",
        "KORVELT_SELF",
        "KORVELT_CLOCK",
        "KORVELT_LOCK_WAIT",
        "KORVELT_TRACE",
        "KORVELT_KEEP",
        "KORVELT_FD0_FORMAT",
        "KORVELT_FD1_FORMAT",
        "KORVELT_HD0_FORMAT",
        "KORVELT_HD1_FORMAT",
        "KORVELT_HD2_FORMAT",
        "KORVELT_HD3_FORMAT",
        "KORVELT_REFERENCE_DIRS",
    };
    for (const char* f : fixed)
        if (name == f) return true;
    return starts_with(name, DRIVE_PREFIX) || starts_with(name, RAM_PREFIX);
}

// A setting's name in another case than its own: korvelt_hd1 would be
// ignored without a word. The letter of a drive setting may be either case.
std::optional<std::string> own_spelling(const std::string& name) {
    std::string spelt;
    for (char c : name) spelt += upper(c);
    if (spelt == name) return std::nullopt;
    for (const std::string* prefix : {&DRIVE_PREFIX, &RAM_PREFIX}) {
        const size_t letter = prefix->size();
        const bool format = prefix == &RAM_PREFIX && spelt.size() == letter + 8 &&
                            spelt.compare(letter + 1, 7, "_FORMAT") == 0;
        if (starts_with(spelt, *prefix) && (spelt.size() == letter + 1 || format)) {
            if (starts_with(name, *prefix) && (!format || name.compare(letter + 1, 7, "_FORMAT") == 0))
                return std::nullopt;
            spelt[letter] = name[letter];
        }
    }
    if (spelt == "COMSPEC" || known_name(spelt)) return spelt;
    return std::nullopt;
}

// Only a name that spells KORVELT_ or COMSPEC, in any case, can be a
// setting or a misspelt one: the rest of the environment is passed over
// without a copy.
bool may_be_setting(const char* entry) {
    static const char* const heads[] = {"KORVELT_", "COMSPEC="};
    for (const char* head : heads) {
        size_t i = 0;
        while (head[i] && upper(entry[i]) == head[i]) ++i;
        if (!head[i]) return true;
    }
    return false;
}

const std::string* find(const Settings& settings, const std::string& name) {
    auto it = settings.find(name);
    return it == settings.end() ? nullptr : &it->second;
}

Error parse_chs(const std::string& name, const std::string& value, Chs& out) {
    size_t first = value.find(',');
    size_t second = first == std::string::npos ? first : value.find(',', first + 1);
    if (second != std::string::npos) {
        std::string_view v = value;
        auto c = number(v.substr(0, first), 4);
        auto h = number(v.substr(first + 1, second - first - 1), 3);
        auto s = number(v.substr(second + 1), 2);
        if (c && h && s && *c >= 1 && *c <= 1024 && *h >= 1 && *h <= 255 && *s >= 1 && *s <= 63) {
            out = Chs{*c, *h, *s};
            return std::nullopt;
        }
    }
    return fail(name, quoted(value) + " is not a geometry cylinders,heads,sectors of 1-1024, 1-255, 1-63");
}

// One disk: its image, and the settings that only make sense with it.
Error parse_disk(const Settings& settings, const std::string& name, bool hard_disk,
                 std::optional<DiskSetting>& out, OwnFiles& own) {
    const std::string* path = find(settings, name);
    const std::string* map = find(settings, name + "_MAP");
    const std::string* chs = hard_disk ? find(settings, name + "_CHS") : nullptr;
    const std::string* format = find(settings, name + "_FORMAT");
    if (!path) {
        for (auto [other, value] : {std::pair{"_CHS", chs}, {"_MAP", map}, {"_FORMAT", format}})
            if (value) return fail(name + other, "given without " + name);
        return std::nullopt;
    }
    DiskSetting disk;
    disk.path = *path;
    // A disk an NBD server exports: its address is checked here, the
    // server only reached when the machine is built.
    std::string why;
    const bool uri = is_nbd_uri(*path);
    if (uri) {
        if (!parse_nbd_uri(*path, why)) return fail(name, quoted(*path) + ": " + why);
    } else if (auto error = check_path(name, *path, Kind::file, &own, "the image of " + name)) {
        return error;
    }
    if (format)
        if (auto error = parse_format(name + "_FORMAT", *format, uri, disk.format)) return error;
    if (chs) {
        Chs geometry;
        if (auto error = parse_chs(name + "_CHS", *chs, geometry)) return error;
        disk.chs = geometry;
    }
    if (map) {
        if (auto error = check_path(name + "_MAP", *map, Kind::file, &own, "the mapfile of " + name))
            return error;
        disk.map = *map;
    }
    out = disk;
    return std::nullopt;
}

// KORVELT_DRIVE_x and KORVELT_RAMDRIVE_x; every letter holds one device.
// A RAM drive's image is one of the machine's files, and may name its
// format (KORVELT_RAMDRIVE_x_FORMAT).
Error parse_letters(const Settings& settings, const std::string& kind_prefix, Kind kind,
                    std::map<char, std::string>& out, std::map<char, std::string>& taken,
                    OwnFiles* own = nullptr, std::map<char, std::string>* formats = nullptr) {
    for (const auto& [name, value] : settings) {
        if (!starts_with(name, kind_prefix)) continue;
        std::string suffix = name.substr(kind_prefix.size());
        if (formats && suffix.size() == 8 && suffix.compare(1, 7, "_FORMAT") == 0 && is_letter(suffix[0])) {
            // The drive's letter in either case, as the drive setting takes it.
            const std::string drive = kind_prefix + suffix[0];
            const char other = char(suffix[0] ^ 0x20);
            if (!find(settings, drive) && !find(settings, kind_prefix + other))
                return fail(name, "given without " + drive);
            std::optional<std::string> format;
            if (auto error = parse_format(name, value, false, format)) return error;
            (*formats)[upper(suffix[0])] = *format;
            continue;
        }
        if (suffix.size() != 1 || !is_letter(suffix[0]))
            return fail(name, quoted(suffix) + " is not a drive letter A to Z");
        char letter = upper(suffix[0]);
        auto holder = taken.find(letter);
        if (holder != taken.end())
            return fail(
                name, std::string("two devices on one letter ") + letter + ": (" + holder->second + " too)");
        if (auto error = check_path(name, value, kind, own, own ? "the image of " + name : std::string()))
            return error;
        taken[letter] = name;
        out[letter] = value;
    }
    return std::nullopt;
}

// KORVELT_REFERENCE_DIRS: directories separated by ':', each one that
// exists, named as the host resolves it now.
Error parse_reference_dirs(const std::string& value, std::vector<std::string>& out) {
    const std::string name = "KORVELT_REFERENCE_DIRS";
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        const std::string dir = value.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) return fail(name, quoted(value) + " holds an empty directory name");
        if (auto error = check_path(name, dir, Kind::directory)) return error;
        char resolved[PATH_MAX];
        if (!realpath(dir.c_str(), resolved))
            return fail(name, "cannot open " + quoted(dir) + ": " + strerror(errno));
        out.push_back(resolved);
    }
    return std::nullopt;
}

// KORVELT_TRACE: opened without waiting and without emptying it, since
// it may yet turn out to be one of the disks' files (it is emptied once
// the machine is built): a file, a character device such as a terminal,
// or a pipe someone reads. A pipe or FIFO stays non-blocking, so that a
// reader that stops reading cannot hold the run and its images for ever.
Error open_trace(const std::string& path, OwnFiles& own, std::shared_ptr<UniqueFd>& out) {
    const std::string name = "KORVELT_TRACE";
    UniqueFd fd = open_without_waiting(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (!fd && errno == ENXIO) return fail(name, quoted(path) + " is a FIFO that no one reads");
    if (!fd) return fail(name, "cannot open " + quoted(path) + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(name, "cannot open " + quoted(path) + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        return fail(name, quoted(path) + " is no file, terminal or pipe");
    if (auto other = own.claim(st, name, "the trace (KORVELT_TRACE)"))
        return fail(name, quoted(path) + " is " + other->what + " too");
    if (S_ISCHR(st.st_mode)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    out = std::make_shared<UniqueFd>(std::move(fd));
    return std::nullopt;
}

// "major.minor"; a one-digit minor is tenths, as versions are spoken:
// 6.2 is 6.20, 5.0 is 5.00.
Error parse_dos(const std::string& value, Config& out) {
    size_t dot = value.find('.');
    if (dot != std::string::npos) {
        std::string_view v = value;
        auto major = number(v.substr(0, dot), 2);
        std::string_view minor_text = v.substr(dot + 1);
        auto minor = number(minor_text, 2);
        if (major && minor && *major >= 1) {
            out.dos_major = (uint8_t)*major;
            out.dos_minor = (uint8_t)(minor_text.size() == 1 ? *minor * 10 : *minor);
            return std::nullopt;
        }
    }
    return fail("KORVELT_DOS", quoted(value) + " is not a DOS version such as 6.22");
}

Error parse_clock(const std::string& value, DosClock& out) {
    // YYYY-MM-DD HH:MM:SS
    static const char pattern[] = "DDDD-DD-DD DD:DD:DD";
    bool form = value.size() == sizeof pattern - 1;
    for (size_t i = 0; form && i < value.size(); ++i) {
        bool digit = value[i] >= '0' && value[i] <= '9';
        form = pattern[i] == 'D' ? digit : value[i] == pattern[i];
    }
    if (form) {
        std::string_view v = value;
        DosClock c;
        c.year = (int)*number(v.substr(0, 4), 4);
        c.month = (int)*number(v.substr(5, 2), 2);
        c.day = (int)*number(v.substr(8, 2), 2);
        c.hour = (int)*number(v.substr(11, 2), 2);
        c.minute = (int)*number(v.substr(14, 2), 2);
        c.second = (int)*number(v.substr(17, 2), 2);
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
        bool good = c.year >= 1980 && c.year <= 2107 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
                    c.day <= days[c.month - 1] + (c.month == 2 && leap ? 1 : 0) && c.hour <= 23 &&
                    c.minute <= 59 && c.second <= 59;
        if (good) {
            out = c;
            return std::nullopt;
        }
    }
    return fail("KORVELT_CLOCK",
                quoted(value) + " is not a date and time YYYY-MM-DD HH:MM:SS from 1980 to 2107");
}

void locate_executable(const char* argv0, Config& out) {
    std::string path;
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        path.assign(buffer, (size_t)n);
    } else if (argv0) {
        path = argv0;
        if (realpath(argv0, buffer)) path = buffer;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        out.exe_dir = ".";
        out.exe_name = path;
    } else {
        out.exe_dir = slash == 0 ? "/" : path.substr(0, slash);
        out.exe_name = path.substr(slash + 1);
    }
    out.exe_dos_name = short_name_in(out.exe_dir, out.exe_name);
}

}   // namespace

const char SETTINGS_SUMMARY[] =
    "Machine settings, from the environment (all optional):\n"
    "\n"
    "KORVELT_FD0, KORVELT_FD1          floppy image files: BIOS drives 00h, 01h, DOS A:, B:\n"
    "KORVELT_HD0 .. KORVELT_HD3        hard disk image files: BIOS drives 80h .. 83h\n"
    "KORVELT_HDn_CHS                   a hard disk's geometry, cylinders,heads,sectors\n"
    "KORVELT_FDn_MAP, KORVELT_HDn_MAP  a GNU ddrescue mapfile: the image's bad sectors\n"
    "KORVELT_FDn_FORMAT, KORVELT_HDn_FORMAT, KORVELT_RAMDRIVE_x_FORMAT\n"
    "                                  the image's format (raw, qcow2, ...), not told from it\n"
    "KORVELT_REFERENCE_DIRS            directories, besides an image's own, whose files\n"
    "                                  it may name as backing file, data file or extent\n"
    "KORVELT_DRIVE_x                   a host directory as DOS drive x\n"
    "KORVELT_RAMDRIVE_x                a FAT volume image as DOS drive x, without the BIOS\n"
    "KORVELT_DOS                       the DOS version reported, such as 3.30 (6.22)\n"
    "KORVELT_BOOT                      the boot drive letter\n"
    "KORVELT_CWD                       current drive and directory, such as C:\\GAMES\n"
    "KORVELT_SELF                      the DOS path of the program (Z:\\ and its 8.3 name)\n"
    "KORVELT_CLOCK                     the DOS clock, YYYY-MM-DD HH:MM:SS (the host's)\n"
    "KORVELT_LOCK_WAIT                 milliseconds to wait for an image in use (5000)\n"
    "KORVELT_TRACE                     a file that gets one line per interrupt request\n"
    "KORVELT_KEEP                      a directory that keeps what every disk write replaces\n"
    "COMSPEC                           the DOS shell (as CONFIG.SYS's SHELL= sets it)\n"
    "\n"
    "The manual page: man korvelt (docs/korvelt.1 in the source).\n";

std::optional<std::string> parse_config(char** envp, const char* argv0, Config& out) {
    out = Config{};
    Settings settings;
    std::optional<std::string> comspec;
    for (char** entry = envp; entry && *entry; ++entry) {
        if (!may_be_setting(*entry)) continue;
        std::string text = *entry;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text.substr(0, eq);
        std::string value = text.substr(eq + 1);
        if (auto spelt = own_spelling(name))
            return fail(name, "unknown setting; settings are spelt as " + *spelt);
        // The first of two equal names wins, as getenv finds it.
        if (name == "COMSPEC") {
            if (!comspec) comspec = value;
        } else if (starts_with(name, PREFIX)) {
            settings.emplace(name, value);
        }
    }

    // A misspelt name would silently drop a disk from the machine.
    for (const auto& entry : settings)
        if (!known_name(entry.first)) return fail(entry.first, "unknown setting");

    OwnFiles& own = *out.own_files;
    for (size_t i = 0; i < out.floppies.size(); ++i)
        if (auto error = parse_disk(settings, "KORVELT_FD" + std::to_string(i), false, out.floppies[i], own))
            return error;
    for (size_t i = 0; i < out.hard_disks.size(); ++i)
        if (auto error = parse_disk(settings, "KORVELT_HD" + std::to_string(i), true, out.hard_disks[i], own))
            return error;

    std::map<char, std::string> taken;
    if (out.floppies[0]) taken['A'] = "KORVELT_FD0";
    if (out.floppies[1]) taken['B'] = "KORVELT_FD1";
    if (auto error = parse_letters(settings, DRIVE_PREFIX, Kind::directory, out.host_drives, taken))
        return error;
    if (auto error =
            parse_letters(settings, RAM_PREFIX, Kind::file, out.ram_drives, taken, &own, &out.ram_formats))
        return error;
    if (const std::string* v = find(settings, "KORVELT_REFERENCE_DIRS"))
        if (auto error = parse_reference_dirs(*v, out.reference_dirs)) return error;

    if (const std::string* v = find(settings, "KORVELT_DOS"))
        if (auto error = parse_dos(*v, out)) return error;
    if (const std::string* v = find(settings, "KORVELT_BOOT")) {
        if (v->size() != 1 || !is_letter((*v)[0]))
            return fail("KORVELT_BOOT", quoted(*v) + " is not a drive letter A to Z");
        out.boot_drive = upper((*v)[0]);
    }
    if (const std::string* v = find(settings, "KORVELT_CWD")) {
        if (v->size() < 2 || !is_letter((*v)[0]) || (*v)[1] != ':')
            return fail("KORVELT_CWD", quoted(*v) + " is not a drive and directory such as C:\\GAMES");
        out.cwd = *v;
    }
    if (const std::string* v = find(settings, "KORVELT_SELF")) out.self = *v;
    if (const std::string* v = find(settings, "KORVELT_CLOCK")) {
        DosClock clock;
        if (auto error = parse_clock(*v, clock)) return error;
        out.clock = clock;
    }
    if (const std::string* v = find(settings, "KORVELT_LOCK_WAIT")) {
        auto ms = number(*v, 7);
        if (!ms) return fail("KORVELT_LOCK_WAIT", quoted(*v) + " is not a number of milliseconds");
        out.lock_wait = std::chrono::milliseconds(*ms);
    }
    if (const std::string* v = find(settings, "KORVELT_KEEP")) {
        if (auto error = check_path("KORVELT_KEEP", *v, Kind::directory, &own)) return error;
        out.keep = *v;
    }
    out.comspec = comspec;
    // Last: a setting refused before it leaves an old trace as it was.
    if (const std::string* v = find(settings, "KORVELT_TRACE"))
        if (auto error = open_trace(*v, own, out.trace)) return error;

    locate_executable(argv0, out);
    return std::nullopt;
}

}   // namespace pc
