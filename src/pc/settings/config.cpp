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
// other reads. With `kept`, the file stays open there, blocking again: the
// disk is then the very file that was checked and claimed, opened once.
Error check_path(const std::string& name, const std::string& path, Kind kind, OwnFiles* own = nullptr,
                 const std::string& what = {}, std::shared_ptr<UniqueFd>* kept = nullptr) {
    // O_NONBLOCK: a FIFO must not hang the check.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(name, "cannot open " + quoted(path) + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(name, "cannot open " + quoted(path) + ": " + strerror(errno));
    if (kind == Kind::file && !S_ISREG(st.st_mode))
        return fail(name, quoted(path) + " is not a regular file");
    if (kind == Kind::directory && !S_ISDIR(st.st_mode))
        return fail(name, quoted(path) + " is not a directory");
    if (own && !what.empty())
        if (auto other = own->claim(st, name, what))
            return fail(name, quoted(path) + " is " + other->what + " too");
    if (own && kind == Kind::directory) own->set_keep_directory(st);
    if (kept && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) == 0)
        *kept = std::make_shared<UniqueFd>(std::move(fd));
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

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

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

// --- the table -------------------------------------------------------------

// What the rows' parsers share as they go through the table.
struct Parse {
    Config& out;
    OwnFiles& own;
    std::map<char, std::string> taken;   // drive letters and the settings that hold them
};

// One instance of a row: its name, its index (the disk's number, or the
// drive letter in upper case; 0 for a setting of one name) and its value.
using RowParser = Error (*)(Parse& p, const std::string& name, int index, const std::string& value);

enum class Index { none, disk, letter };

struct Row {
    const char* head;   // the name before its index; the whole name for Index::none
    Index index;
    int count;          // a disk's numbers, 0 to count - 1
    const char* tail;   // the name after its index
    RowParser parse;
    const char* help;       // one line; "" shares the line of the row above
    const char* fallback;   // the documented default, nullptr where it is absent
};

// "KORVELT_HD0" of "KORVELT_HD0_CHS".
std::string disk_of(const std::string& name) { return name.substr(0, 11); }

std::optional<DiskSetting>& disk_slot(Config& c, const std::string& name, int n) {
    return name[8] == 'F' ? c.floppies[size_t(n)] : c.hard_disks[size_t(n)];
}

Error parse_disk(Parse& p, const std::string& name, int n, const std::string& value) {
    DiskSetting disk;
    disk.path = value;
    // A disk an NBD server exports: its address is checked here, the
    // server only reached when the machine is built.
    std::string why;
    if (is_nbd_uri(value)) {
        if (!parse_nbd_uri(value, why)) return fail(name, quoted(value) + ": " + why);
    } else if (auto error =
                   check_path(name, value, Kind::file, &p.own, "the image of " + name, &disk.image)) {
        return error;
    }
    if (name[8] == 'F') p.taken[char('A' + n)] = name;
    disk_slot(p.out, name, n) = disk;
    return std::nullopt;
}

// The disk of a setting that only makes sense with it.
DiskSetting* disk_for(Parse& p, const std::string& name, int n, Error& error) {
    std::optional<DiskSetting>& disk = disk_slot(p.out, name, n);
    if (!disk) error = fail(name, "given without " + disk_of(name));
    return disk ? &*disk : nullptr;
}

Error parse_disk_format(Parse& p, const std::string& name, int n, const std::string& value) {
    Error error;
    DiskSetting* disk = disk_for(p, name, n, error);
    return disk ? parse_format(name, value, is_nbd_uri(disk->path), disk->format) : error;
}

Error parse_disk_chs(Parse& p, const std::string& name, int n, const std::string& value) {
    Error error;
    DiskSetting* disk = disk_for(p, name, n, error);
    if (!disk) return error;
    Chs geometry;
    if (auto wrong = parse_chs(name, value, geometry)) return wrong;
    disk->chs = geometry;
    return std::nullopt;
}

Error parse_disk_map(Parse& p, const std::string& name, int n, const std::string& value) {
    Error error;
    DiskSetting* disk = disk_for(p, name, n, error);
    if (!disk) return error;
    if (auto wrong = check_path(name, value, Kind::file, &p.own, "the mapfile of " + disk_of(name)))
        return wrong;
    disk->map = value;
    return std::nullopt;
}

// Every letter holds one device.
Error letter_free(const Parse& p, const std::string& name, int letter) {
    auto holder = p.taken.find(char(letter));
    if (holder == p.taken.end()) return std::nullopt;
    return fail(name,
                std::string("two devices on one letter ") + char(letter) + ": (" + holder->second + " too)");
}

Error parse_host_drive(Parse& p, const std::string& name, int letter, const std::string& value) {
    if (auto error = letter_free(p, name, letter)) return error;
    if (auto error = check_path(name, value, Kind::directory)) return error;
    p.taken[char(letter)] = name;
    p.out.host_drives[char(letter)] = value;
    return std::nullopt;
}

// A RAM drive's image is one of the machine's files.
Error parse_ram_drive(Parse& p, const std::string& name, int letter, const std::string& value) {
    if (auto error = letter_free(p, name, letter)) return error;
    if (auto error = check_path(name, value, Kind::file, &p.own, "the image of " + name)) return error;
    p.taken[char(letter)] = name;
    p.out.ram_drives[char(letter)] = value;
    return std::nullopt;
}

// The drive's letter in either case, as the drive setting takes it.
Error parse_ram_format(Parse& p, const std::string& name, int letter, const std::string& value) {
    if (!p.out.ram_drives.count(char(letter))) return fail(name, "given without " + name.substr(0, 18));
    std::optional<std::string> format;
    if (auto error = parse_format(name, value, false, format)) return error;
    p.out.ram_formats[char(letter)] = *format;
    return std::nullopt;
}

Error parse_references(Parse& p, const std::string&, int, const std::string& value) {
    return parse_reference_dirs(value, p.out.reference_dirs);
}

Error parse_version(Parse& p, const std::string&, int, const std::string& value) {
    return parse_dos(value, p.out);
}

Error parse_boot(Parse& p, const std::string& name, int, const std::string& value) {
    if (value.size() != 1 || !is_letter(value[0]))
        return fail(name, quoted(value) + " is not a drive letter A to Z");
    p.out.boot_drive = upper(value[0]);
    return std::nullopt;
}

Error parse_cwd(Parse& p, const std::string& name, int, const std::string& value) {
    if (value.size() < 2 || !is_letter(value[0]) || value[1] != ':')
        return fail(name, quoted(value) + " is not a drive and directory such as C:\\GAMES");
    p.out.cwd = value;
    return std::nullopt;
}

// A setting taken as it is given.
template <std::optional<std::string> Config::*field>
Error take_text(Parse& p, const std::string&, int, const std::string& value) {
    p.out.*field = value;
    return std::nullopt;
}

Error parse_dos_clock(Parse& p, const std::string&, int, const std::string& value) {
    DosClock clock;
    if (auto error = parse_clock(value, clock)) return error;
    p.out.clock = clock;
    return std::nullopt;
}

Error parse_lock_wait(Parse& p, const std::string& name, int, const std::string& value) {
    auto ms = number(value, 7);
    if (!ms) return fail(name, quoted(value) + " is not a number of milliseconds");
    p.out.lock_wait = std::chrono::milliseconds(*ms);
    return std::nullopt;
}

Error parse_keep(Parse& p, const std::string& name, int, const std::string& value) {
    if (auto error = check_path(name, value, Kind::directory, &p.own)) return error;
    p.out.keep = value;
    return std::nullopt;
}

Error parse_trace(Parse& p, const std::string&, int, const std::string& value) {
    return open_trace(value, p.own, p.out.trace);
}

// Every setting, in the order of the help text and of parsing: a disk
// before what is said of it, the trace last, so that a setting refused
// before it leaves an old trace as it was.
constexpr Row ROWS[] = {
    {"KORVELT_FD", Index::disk, 2, "", parse_disk, "floppy images or NBD URIs: DOS A:, B: (n 0, 1)", nullptr},
    {"KORVELT_HD", Index::disk, 4, "", parse_disk, "hard disk images or NBD URIs: BIOS 80h-83h (n 0-3)",
     nullptr},
    {"KORVELT_HD", Index::disk, 4, "_CHS", parse_disk_chs, "a hard disk's cylinders,heads,sectors", "QEMU's"},
    {"KORVELT_FD", Index::disk, 2, "_MAP", parse_disk_map, "a ddrescue mapfile: the image's bad sectors",
     nullptr},
    {"KORVELT_HD", Index::disk, 4, "_MAP", parse_disk_map, "", nullptr},
    {"KORVELT_FD", Index::disk, 2, "_FORMAT", parse_disk_format,
     "the image's format (raw, qcow2, ...), not guessed", nullptr},
    {"KORVELT_HD", Index::disk, 4, "_FORMAT", parse_disk_format, "", nullptr},
    {"KORVELT_REFERENCE_DIRS", Index::none, 0, "", parse_references,
     "directories whose files an image may also name", nullptr},
    {"KORVELT_DRIVE_", Index::letter, 0, "", parse_host_drive, "a host directory as DOS drive x", nullptr},
    {"KORVELT_RAMDRIVE_", Index::letter, 0, "", parse_ram_drive, "a FAT volume image as DOS drive x, no BIOS",
     nullptr},
    {"KORVELT_RAMDRIVE_", Index::letter, 0, "_FORMAT", parse_ram_format, "that image's format, not guessed",
     nullptr},
    {"KORVELT_DOS", Index::none, 0, "", parse_version, "the DOS version reported, such as 3.30", "6.22"},
    {"KORVELT_BOOT", Index::none, 0, "", parse_boot, "the boot drive", "C: where a disk gives it, else A:"},
    {"KORVELT_CWD", Index::none, 0, "", parse_cwd, "drive and directory at start", "the boot drive's root"},
    {"KORVELT_SELF", Index::none, 0, "", take_text<&Config::self>, "the DOS path of the program",
     "Z:\\ and its 8.3 name"},
    {"KORVELT_CLOCK", Index::none, 0, "", parse_dos_clock, "the DOS clock, YYYY-MM-DD HH:MM:SS",
     "the host's"},
    {"KORVELT_LOCK_WAIT", Index::none, 0, "", parse_lock_wait, "milliseconds to wait for an image in use",
     "5000"},
    {"KORVELT_KEEP", Index::none, 0, "", parse_keep, "a directory for what every BIOS write replaces",
     nullptr},
    {"COMSPEC", Index::none, 0, "", take_text<&Config::comspec>, "the DOS shell",
     "as CONFIG.SYS's SHELL= sets it"},
    {"KORVELT_TRACE", Index::none, 0, "", parse_trace, "a file that gets one line per interrupt request",
     nullptr},
};

// The index of `name` as an instance of `row`: the disk's number, the
// letter in upper case, 0 for a setting of one name; none when it is none.
std::optional<int> instance(const Row& row, const std::string& name) {
    const std::string head = row.head, tail = row.tail;
    const size_t width = row.index == Index::none ? 0 : 1;
    if (name.size() != head.size() + width + tail.size() || !starts_with(name, head) ||
        name.compare(head.size() + width, tail.size(), tail) != 0)
        return std::nullopt;
    const char c = name[head.size()];
    switch (row.index) {
        case Index::none: return 0;
        case Index::letter: return is_letter(c) ? std::optional<int>(upper(c)) : std::nullopt;
        case Index::disk: return c >= '0' && c < '0' + row.count ? std::optional<int>(c - '0') : std::nullopt;
    }
    return std::nullopt;
}

const Row* row_of(const std::string& name) {
    for (const Row& row : ROWS)
        if (instance(row, name)) return &row;
    return nullptr;
}

// A setting's name in another case than its own: korvelt_hd1 would be
// ignored without a word. The letter of a drive setting may be either case.
std::optional<std::string> own_spelling(const std::string& name) {
    std::string spelt;
    for (char c : name) spelt += upper(c);
    const Row* row = row_of(spelt);
    if (!row) return std::nullopt;
    if (row->index == Index::letter) spelt[strlen(row->head)] = name[strlen(row->head)];
    if (spelt == name) return std::nullopt;
    return spelt;
}

// Why a KORVELT_ name the table does not know is none: a drive setting's
// letter that is no letter, or a name that is none at all.
std::string unknown(const std::string& name) {
    for (const Row& row : ROWS) {
        const std::string head = row.head;
        if (row.index == Index::letter && strlen(row.tail) == 0 && starts_with(name, head) &&
            name.size() > head.size())
            return quoted(name.substr(head.size())) + " is not a drive letter A to Z";
    }
    return "unknown setting";
}

std::string shown_name(const Row& row) {
    return std::string(row.head) +
           (row.index == Index::disk     ? "n"
            : row.index == Index::letter ? "x"
                                         : "") +
           row.tail;
}

}   // namespace

std::vector<SettingHelp> setting_help() {
    std::vector<SettingHelp> out;
    for (const Row& row : ROWS) {
        if (!*row.help && !out.empty()) {
            out.back().name += ", " + shown_name(row);
            continue;
        }
        out.push_back({shown_name(row), row.help, row.fallback ? row.fallback : ""});
    }
    return out;
}

std::vector<std::string> setting_names() {
    std::vector<std::string> out;
    for (const Row& row : ROWS) {
        const std::string head = row.head, tail = row.tail;
        if (row.index == Index::none) out.push_back(head);
        if (row.index == Index::disk)
            for (int n = 0; n < row.count; ++n) out.push_back(head + char('0' + n) + tail);
        if (row.index == Index::letter)
            for (char c = 'A'; c <= 'Z'; ++c) out.push_back(head + c + tail);
    }
    return out;
}

std::string settings_summary() {
    // Names in a column of their own, help lines wrapped at word ends.
    constexpr size_t COLUMN = 27, WIDTH = 79;
    std::string text = "Machine settings, from the environment (all optional):\n\n";
    for (const SettingHelp& s : setting_help()) {
        std::string line = s.name;
        if (line.size() >= COLUMN) {
            text += line + "\n";
            line.clear();
        }
        line.resize(COLUMN, ' ');
        const std::string help = s.help + (s.fallback.empty() ? "" : " (" + s.fallback + ")");
        for (size_t at = 0; at < help.size();) {
            size_t end = help.find(' ', at);
            if (end == std::string::npos) end = help.size();
            if (line.size() > COLUMN && line.size() + 1 + (end - at) > WIDTH) {
                text += line + "\n";
                line.assign(COLUMN, ' ');
            }
            if (line.size() > COLUMN) line += ' ';
            line += help.substr(at, end - at);
            at = end + 1;
        }
        text += line + "\n";
    }
    return text + "\nThe manual page: man korvelt (docs/korvelt.1 in the source).\n";
}

std::optional<std::string> parse_config(char** envp, const char* argv0, Config& out) {
    out = Config{};
    Settings settings;
    for (char** entry = envp; entry && *entry; ++entry) {
        if (!may_be_setting(*entry)) continue;
        std::string text = *entry;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text.substr(0, eq);
        if (auto spelt = own_spelling(name))
            return fail(name, "unknown setting; settings are spelt as " + *spelt);
        // The first of two equal names wins, as getenv finds it.
        if (name == "COMSPEC" || starts_with(name, PREFIX)) settings.emplace(name, text.substr(eq + 1));
    }

    // A misspelt name would silently drop a disk from the machine.
    for (const auto& entry : settings)
        if (!row_of(entry.first)) return fail(entry.first, unknown(entry.first));

    Parse p{out, *out.own_files, {}};
    for (const Row& row : ROWS)
        for (const auto& [name, value] : settings)
            if (auto index = instance(row, name))
                if (auto error = row.parse(p, name, *index, value)) return error;

    locate_executable(argv0, out);
    return std::nullopt;
}

}   // namespace pc
