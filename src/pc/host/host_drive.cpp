// SPDX-License-Identifier: MIT
#include "pc/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "pc/common/unique_fd.h"
#include "pc/dos/dos_clock.h"
#include "pc/dos/dos_names.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

struct HostEntry {
    DirEntry entry;
    std::string host_name;
};

// The DOS form of a host name, when it is a valid 8.3 name as it stands
// (matched without regard to case).
std::optional<DirName> dos_name_of(const std::string& host_name) {
    std::string upper;
    for (char c : host_name) upper += char(dos_upper(uint8_t(c)));
    DirName name;
    if (!pack_name(upper, false, name) || unpack_name(name) != upper) return std::nullopt;
    return name;
}

// The basis of a long name's short name, as a FAT volume forms it: upper
// case, blanks and leading dots dropped, each byte DOS refuses made '_', the
// part before the first dot cut to 8, the part after the last dot to 3.
DirName basis_name(const std::string& host_name) {
    std::string name;
    for (char c : host_name)
        if (c != ' ') name += char(dos_upper(uint8_t(c)));
    name.erase(0,
               name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
    const size_t first_dot = name.find('.'), last_dot = name.rfind('.');
    const std::string primary = name.substr(0, first_dot);
    const std::string ext = last_dot == std::string::npos ? "" : name.substr(last_dot + 1);
    DirName out;
    out.fill(' ');
    for (size_t i = 0; i < primary.size() && i < 8; ++i)
        out[i] = is_name_char(uint8_t(primary[i])) ? uint8_t(primary[i]) : '_';
    for (size_t i = 0; i < ext.size() && i < 3; ++i)
        out[8 + i] = is_name_char(uint8_t(ext[i])) ? uint8_t(ext[i]) : '_';
    if (out[0] == ' ') out[0] = '_';
    return out;
}

// The permission bits decide, for root too, as they do for the images: a
// file whose bits grant no write is read-only, and so is a directory, in
// which nothing is then created or replaced.
bool writable(int dir_fd, const char* name, const struct stat& st) {
    return (st.st_mode & 0222) != 0 && faccessat(dir_fd, name, W_OK, AT_EACCESS) == 0;
}

// The process's file-creation mask: a new file gets no permission it
// withholds, so that a checksum file is not left writable for everyone.
mode_t creation_mask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

uint8_t host_read_error(int err) {
    return err == ENOENT || err == ENOTDIR ? DOS_PATH_NOT_FOUND : DOS_READ_FAULT;
}

uint8_t host_write_error(int err) {
    if (err == EROFS) return DOS_WRITE_PROTECTED;
    if (err == EACCES || err == EPERM || err == EEXIST || err == EISDIR || err == ELOOP)
        return DOS_ACCESS_DENIED;
    return DOS_GENERAL_FAILURE;
}

// A file read in place.
class HostReadFile : public OpenFile {
public:
    HostReadFile(UniqueFd fd, uint32_t size) : fd_(std::move(fd)), size_(size) {}
    uint32_t size() const override { return size_; }
    int read(uint32_t pos, uint8_t* buffer, uint32_t count) override {
        if (pos >= size_) return 0;
        count = std::min(count, size_ - pos);
        uint32_t done = 0;
        while (done < count) {
            ssize_t n = pread(fd_.get(), buffer + done, count - done, off_t(pos) + done);
            if (n < 0 && errno == EINTR) continue;
            // The file shrank under us: the size the entry promised is not there.
            if (n <= 0) return -1;
            done += uint32_t(n);
        }
        return int(done);
    }
    int write(uint32_t, const uint8_t*, uint32_t) override { return -1; }
    uint8_t commit(uint16_t, uint16_t) override { return DOS_ACCESS_DENIED; }

private:
    UniqueFd fd_;
    uint32_t size_;
};

// The hidden name of a new file's contents before its commit: the final
// name, the process and a counter, so that a run that died leaves names
// its successor can tell as stale.
const char TEMP_MARK[] = ".korvelt-";

std::string temp_name(const std::string& final_name, uint64_t n) {
    return "." + final_name + TEMP_MARK + std::to_string(getpid()) + "-" + std::to_string(n);
}

// The process that made a hidden temporary file, or 0 when the name is none.
pid_t temp_owner(const char* name) {
    if (name[0] != '.') return 0;
    const char* mark = strstr(name + 1, TEMP_MARK);
    if (!mark) return 0;
    const char* digits = mark + sizeof TEMP_MARK - 1;
    const char* dash = strchr(digits, '-');
    if (!dash || dash == digits) return 0;
    long pid = 0;
    for (const char* c = digits; c < dash; ++c) {
        if (*c < '0' || *c > '9' || pid > 4194304) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid_t(pid);
}

// Where the file system cannot hold an unnamed file, a run that died in the
// middle of a write left its hidden temporary file behind: the next write to
// the directory removes those of processes that no longer run.
void remove_stale_temps(int dir_fd) {
    int scan_fd = dup(dir_fd);
    if (scan_fd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> scan(fdopendir(scan_fd), closedir);
    if (!scan) {
        ::close(scan_fd);
        return;
    }
    // The duplicate shares its position with the descriptor, which an
    // earlier scan may have left at the end.
    rewinddir(scan.get());
    std::vector<std::string> stale;
    while (struct dirent* d = readdir(scan.get())) {
        pid_t owner = temp_owner(d->d_name);
        if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.push_back(d->d_name);
    }
    for (const std::string& name : stale) unlinkat(dir_fd, name.c_str(), 0);
}

// A new file: written where no name shows it, and given its final name at
// commit, so that the old contents stay until then and a run that dies
// meanwhile leaves nothing. That is an unnamed file (O_TMPFILE) where the
// file system allows it, linked in at commit, else a hidden temporary file
// beside the final name, renamed over it.
class HostNewFile : public OpenFile {
public:
    HostNewFile(UniqueFd dir, UniqueFd fd, std::string temp, std::string final_name,
                std::shared_ptr<uint64_t> generation, std::shared_ptr<uint64_t> counter,
                std::shared_ptr<const OwnFiles> own)
        : own_(std::move(own)),
          dir_(std::move(dir)),
          fd_(std::move(fd)),
          temp_(std::move(temp)),
          final_(std::move(final_name)),
          generation_(std::move(generation)),
          counter_(std::move(counter)) {}
    ~HostNewFile() override {
        if (!committed_ && !temp_.empty()) unlinkat(dir_.get(), temp_.c_str(), 0);
    }
    uint32_t size() const override { return size_; }
    int read(uint32_t pos, uint8_t* buffer, uint32_t count) override {
        if (pos >= size_) return 0;
        count = std::min(count, size_ - pos);
        ssize_t n = pread(fd_.get(), buffer, count, pos);
        return n == ssize_t(count) ? int(n) : -1;
    }
    int write(uint32_t pos, const uint8_t* buffer, uint32_t count) override {
        if (committed_) return -1;
        uint32_t done = 0;
        while (done < count) {
            uint64_t at = uint64_t(pos) + done;
            if (at >= UINT32_MAX) break;
            ssize_t n = pwrite(fd_.get(), buffer + done, count - done, off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) break;   // the disk is full
            if (n < 0) return -1;
            if (n == 0) break;
            done += uint32_t(n);
        }
        size_ = std::max<uint32_t>(size_, uint32_t(pos + done));
        return int(done);
    }
    uint8_t commit(uint16_t time, uint16_t date) override {
        if (committed_) return DOS_ACCESS_DENIED;
        if (fsync(fd_.get()) != 0) return DOS_GENERAL_FAILURE;
        if (auto t = host_time(clock_from_dos(time, date))) {
            struct timespec times[2] = {{*t, 0}, {*t, 0}};
            if (futimens(fd_.get(), times) != 0) return DOS_GENERAL_FAILURE;
        }
        // Only a regular file may be replaced: never a directory or a link
        // that appeared under the name meanwhile.
        struct stat st;
        bool exists = fstatat(dir_.get(), final_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(st.st_mode)) return DOS_ACCESS_DENIED;
        // Nor one of the machine's own files, which may have come there meanwhile.
        if (exists && own_ && own_->owns(st)) return DOS_ACCESS_DENIED;
        if (temp_.empty()) {
            // A new name takes the unnamed file at once; an old one is
            // replaced through a hidden name, as one rename.
            if (!exists) {
                if (link_in(final_) == 0) return committed();
                // Another file took the name meanwhile: it is replaced.
                if (errno != EEXIST) return host_write_error(errno);
            }
            temp_ = temp_name(final_, ++*counter_);
            if (link_in(temp_) != 0) {
                temp_.clear();
                return host_write_error(errno);
            }
        }
        if (renameat(dir_.get(), temp_.c_str(), dir_.get(), final_.c_str()) != 0)
            return host_write_error(errno);
        return committed();
    }

private:
    uint8_t committed() {
        committed_ = true;
        ++*generation_;
        // The new name is on the disk only with its directory.
        return fsync(dir_.get()) == 0 ? 0 : DOS_GENERAL_FAILURE;
    }

    // Gives the unnamed file `name`. Linking a descriptor needs a privilege
    // that its /proc path does not.
    int link_in(const std::string& name) {
        if (linkat(fd_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (errno == EEXIST) return -1;
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        return linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
    }

    std::shared_ptr<const OwnFiles> own_;
    UniqueFd dir_;
    UniqueFd fd_;
    std::string temp_;   // empty: the file has no name yet
    std::string final_;
    std::shared_ptr<uint64_t> generation_;
    std::shared_ptr<uint64_t> counter_;
    uint32_t size_ = 0;
    bool committed_ = false;
};

class HostDrive : public FileSystem {
public:
    HostDrive(UniqueFd root, bool read_only, const HostAlias& alias, std::shared_ptr<const OwnFiles> own)
        : root_(std::move(root)), read_only_(read_only), own_(std::move(own)) {
        paths_.push_back({});
        DirName name;
        if (!alias.host_name.empty() && pack_name(alias.dos_name, false, name))
            alias_ = {alias.host_name, name};
    }

    uint8_t check() override { return 0; }
    bool read_only() const override { return read_only_; }

    uint8_t child_dir(uint16_t dir, const DirName& name, uint16_t& out) override {
        const std::vector<HostEntry>* list = nullptr;
        if (uint8_t error = listing(dir, false, list)) return error;
        for (const HostEntry& e : *list) {
            if (e.entry.name != name || !(e.entry.attrib & ATTR_DIRECTORY)) continue;
            std::vector<std::string> path = paths_[dir];
            path.push_back(e.host_name);
            auto found = ids_.find(path);
            if (found != ids_.end()) {
                out = found->second;
                return 0;
            }
            if (paths_.size() > UINT16_MAX) return DOS_PATH_NOT_FOUND;
            out = uint16_t(paths_.size());
            ids_.emplace(path, out);
            paths_.push_back(std::move(path));
            return 0;
        }
        return DOS_PATH_NOT_FOUND;
    }

    uint8_t slot(uint16_t dir, uint16_t index, Slot& kind, DirEntry& out) override {
        const std::vector<HostEntry>* list = nullptr;
        // A search starts at slot 0: it sees the directory as it is now.
        if (uint8_t error = listing(dir, index == 0, list)) return error;
        if (index >= list->size()) {
            kind = Slot::end;
            return 0;
        }
        kind = Slot::entry;
        out = (*list)[index].entry;
        return 0;
    }

    uint8_t open(uint16_t dir, uint16_t index, std::unique_ptr<OpenFile>& out) override {
        const std::vector<HostEntry>* list = nullptr;
        if (uint8_t error = listing(dir, false, list)) return error;
        if (index >= list->size()) return DOS_FILE_NOT_FOUND;
        const HostEntry& e = (*list)[index];
        if (e.entry.attrib & ATTR_DIRECTORY) return DOS_ACCESS_DENIED;
        // The root is the drive's own descriptor.
        UniqueFd sub_dir;
        if (dir != 0)
            if (uint8_t error = open_dir(dir, sub_dir)) return error;
        const int dir_fd = dir != 0 ? sub_dir.get() : root_.get();
        // The listing may be older than the file: what the name holds now
        // is opened without waiting, and read only when it is a file.
        UniqueFd fd = open_without_waiting(dir_fd, e.host_name.c_str(), O_RDONLY | O_NOFOLLOW);
        if (!fd) return errno == ENOENT ? DOS_FILE_NOT_FOUND : DOS_ACCESS_DENIED;
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > UINT32_MAX)
            return DOS_ACCESS_DENIED;
        if (machines_own(dir_fd, st)) return DOS_ACCESS_DENIED;
        out = std::make_unique<HostReadFile>(std::move(fd), uint32_t(st.st_size));
        return 0;
    }

    uint8_t create(uint16_t dir, const DirName& name, int existing, uint8_t attrib,
                   std::unique_ptr<OpenFile>& out) override {
        if (read_only_) return DOS_WRITE_PROTECTED;
        UniqueFd dir_fd;
        if (uint8_t error = open_dir(dir, dir_fd)) return error;
        struct stat dir_st;
        if (fstat(dir_fd.get(), &dir_st) != 0 || !writable(dir_fd.get(), ".", dir_st))
            return DOS_ACCESS_DENIED;
        if (own_ && own_->is_keep_directory(dir_st)) return DOS_ACCESS_DENIED;
        std::string final_name = unpack_name(name);
        mode_t mode = ((attrib & ATTR_READ_ONLY) ? 0444 : 0666) & ~creation_mask();
        if (existing < 0 && name_taken(dir_fd.get(), name)) {
            // A link or other non-file already answers to this name: a new
            // file beside it would make two entries of one DOS name.
            return DOS_ACCESS_DENIED;
        }
        if (existing >= 0) {
            const std::vector<HostEntry>* list = nullptr;
            if (uint8_t error = listing(dir, false, list)) return error;
            if (size_t(existing) >= list->size()) return DOS_FILE_NOT_FOUND;
            // The file keeps its host name and its permissions.
            final_name = (*list)[existing].host_name;
            struct stat st;
            if (fstatat(dir_fd.get(), final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                if (machines_own(dir_fd.get(), st)) return DOS_ACCESS_DENIED;
                mode = st.st_mode & 07777;
            }
        }
        remove_stale_temps(dir_fd.get());
        std::string temp;
        UniqueFd fd(openat(dir_fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return host_write_error(errno);
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            temp = temp_name(final_name, ++*temp_counter_);
            fd = UniqueFd(
                openat(dir_fd.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) return host_write_error(errno);
        }
        if (!fd) return DOS_ACCESS_DENIED;
        if (fchmod(fd.get(), mode) != 0) {
            if (!temp.empty()) unlinkat(dir_fd.get(), temp.c_str(), 0);
            return host_write_error(errno);
        }
        out = std::make_unique<HostNewFile>(std::move(dir_fd), std::move(fd), temp, final_name, generation_,
                                            temp_counter_, own_);
        return 0;
    }

private:
    // A disk image, mapfile, trace or kept evidence of this very machine:
    // DOS may neither read nor replace it through the drive.
    bool machines_own(int dir_fd, const struct stat& st) const {
        if (!own_) return false;
        struct stat dir_st;
        return own_->owns(st) || (fstat(dir_fd, &dir_st) == 0 && own_->is_keep_directory(dir_st));
    }

    struct Listing {
        uint64_t generation = 0;
        std::vector<HostEntry> entries;
    };

    uint8_t open_dir(uint16_t dir, UniqueFd& out) {
        if (dir >= paths_.size()) return DOS_PATH_NOT_FOUND;
        UniqueFd cur(openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!cur) return host_read_error(errno);
        for (const std::string& part : paths_[dir]) {
            UniqueFd next(openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return DOS_PATH_NOT_FOUND;
            cur = std::move(next);
        }
        out = std::move(cur);
        return 0;
    }

    // Whether any host entry, shown or not, has this DOS name.
    static bool name_taken(int dir_fd, const DirName& name) {
        int scan_fd = dup(dir_fd);
        if (scan_fd < 0) return true;
        std::unique_ptr<DIR, int (*)(DIR*)> scan(fdopendir(scan_fd), closedir);
        if (!scan) {
            ::close(scan_fd);
            return true;
        }
        while (struct dirent* d = readdir(scan.get()))
            if (dos_name_of(d->d_name) == name) return true;
        return false;
    }

    uint8_t listing(uint16_t dir, bool refresh, const std::vector<HostEntry>*& out) {
        auto cached = listings_.find(dir);
        if (!refresh && cached != listings_.end() && cached->second.generation == *generation_) {
            out = &cached->second.entries;
            return 0;
        }
        Listing fresh;
        fresh.generation = *generation_;
        if (uint8_t error = read_listing(dir, fresh.entries)) return error;
        auto& slot = listings_[dir];
        slot = std::move(fresh);
        out = &slot.entries;
        return 0;
    }

    // The directory read from a descriptor of its own, at its start, as it
    // comes from open_dir: no stream over it, which would ask the system for
    // a copy of the descriptor and its flags first.
    uint8_t read_listing(uint16_t dir, std::vector<HostEntry>& out) {
        UniqueFd dir_fd;
        if (uint8_t error = open_dir(dir, dir_fd)) return error;
        alignas(struct dirent64) char names[8192];
        for (;;) {
            const ssize_t got = getdents64(dir_fd.get(), names, sizeof names);
            if (got < 0) return DOS_READ_FAULT;
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(names + at);
                at += d->d_reclen;
                add_entry(dir, dir_fd.get(), d->d_name, out);
            }
        }
        std::sort(out.begin(), out.end(), [](const HostEntry& a, const HostEntry& b) {
            return a.entry.name != b.entry.name ? a.entry.name < b.entry.name : a.host_name < b.host_name;
        });
        // Names that differ only in case are one DOS name: the first stays.
        out.erase(
            std::unique(out.begin(), out.end(),
                        [](const HostEntry& a, const HostEntry& b) { return a.entry.name == b.entry.name; }),
            out.end());
        return 0;
    }

    // A host name's entry, when the drive shows it.
    void add_entry(uint16_t dir, int dir_fd, const char* host_name, std::vector<HostEntry>& out) const {
        auto name = dir == 0 && alias_ && alias_->first == host_name ? alias_->second : dos_name_of(host_name);
        if (!name) return;
        struct stat st;
        if (fstatat(dir_fd, host_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        HostEntry e;
        e.host_name = host_name;
        e.entry.name = *name;
        if (S_ISDIR(st.st_mode)) {
            e.entry.attrib = ATTR_DIRECTORY;
        } else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) <= UINT32_MAX) {
            e.entry.attrib = ATTR_ARCHIVE;
            if (read_only_ || !writable(dir_fd, host_name, st)) e.entry.attrib |= ATTR_READ_ONLY;
            e.entry.size = uint32_t(st.st_size);
        } else {
            return;   // links, devices and sockets are not files of the drive
        }
        DosClock c = clock_from_host(st.st_mtime);
        e.entry.time = dos_time(c);
        e.entry.date = dos_date(c);
        out.push_back(std::move(e));
    }

    UniqueFd root_;
    bool read_only_;
    std::shared_ptr<const OwnFiles> own_;
    std::optional<std::pair<std::string, DirName>> alias_;   // a root file's host name, its DOS name
    std::vector<std::vector<std::string>> paths_;            // directory id -> host path from the root
    std::map<std::vector<std::string>, uint16_t> ids_;
    std::map<uint16_t, Listing> listings_;
    std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
    std::shared_ptr<uint64_t> temp_counter_ = std::make_shared<uint64_t>(0);
};

}   // namespace

std::unique_ptr<FileSystem> open_host_drive(const std::string& path, bool read_only, const HostAlias& alias,
                                            std::string& error, std::shared_ptr<const OwnFiles> own) {
    UniqueFd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        error = "cannot open '" + path + "': " + strerror(errno);
        return nullptr;
    }
    return std::make_unique<HostDrive>(std::move(root), read_only, alias, std::move(own));
}

std::string short_name_in(const std::string& dir, const std::string& host_name) {
    if (auto own = dos_name_of(host_name)) return unpack_name(*own);
    std::vector<DirName> taken;
    if (std::unique_ptr<DIR, int (*)(DIR*)> scan{opendir(dir.c_str()), closedir}; scan) {
        while (struct dirent* d = readdir(scan.get()))
            if (auto name = dos_name_of(d->d_name)) taken.push_back(*name);
    }
    const DirName basis = basis_name(host_name);
    const size_t primary = size_t(std::find(basis.begin(), basis.begin() + 8, ' ') - basis.begin());
    for (unsigned n = 1;; ++n) {
        const std::string tail = "~" + std::to_string(n);
        DirName candidate = basis;
        const size_t keep = std::min(primary, 8 - tail.size());
        std::fill(candidate.begin() + long(keep), candidate.begin() + 8, ' ');
        std::copy(tail.begin(), tail.end(), candidate.begin() + long(keep));
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return unpack_name(candidate);
    }
}

}   // namespace pc
