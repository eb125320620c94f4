// SPDX-License-Identifier: MIT
#include "pc/disk/disk_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "pc/common/unique_fd.h"
#include "pc/disk/image_locks.h"
#include "pc/disk/mapped_reads.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

UniqueFd open_file(const std::string& path, int flags) {
    return open_without_waiting(AT_FDCWD, path.c_str(), flags);
}

// Whole transfers only: a short one is an error, never a success.
template <typename Byte, typename Call>
bool transfer_all(Byte* p, size_t bytes, uint64_t offset, Call call) {
    errno = 0;
    while (bytes > 0) {
        ssize_t n = call(p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        bytes -= size_t(n);
    }
    return true;
}

bool read_all(int fd, uint64_t offset, void* buffer, size_t bytes) {
    return transfer_all(static_cast<uint8_t*>(buffer), bytes, offset,
                        [fd](uint8_t* p, size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

bool write_all(int fd, uint64_t offset, const void* buffer, size_t bytes) {
    return transfer_all(static_cast<const uint8_t*>(buffer), bytes, offset,
                        [fd](const uint8_t* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}   // namespace

struct DiskImage::State {
    std::string path;
    std::chrono::milliseconds lock_wait{};
    // Read-only under a shared lock until the first write; then read-write
    // under an exclusive lock, kept until the image is closed.
    UniqueFd fd;
    bool writable = false;
    // The lock upgrade failed and the shared lock could not be had back, or
    // another run wrote the image meanwhile: nothing read from it now could
    // be trusted, so every request fails.
    bool lock_lost = false;
    // The exclusive lock was waited for once in vain. The DOS driver retries
    // a failed request; each retry waiting again would multiply the wait.
    bool busy = false;
    uint64_t size = 0;
    ImageFormat format;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    timespec modified{};
    bool untouched = false;   // the last failed write wrote nothing
    std::string failure;      // why the last request failed
    // The last stretch of the file found to be a hole, and the last found
    // to hold data: a scan asks about one track after another.
    struct Extent {
        uint64_t start = 0, end = 0;
        bool holds(uint64_t at) const { return at >= start && at < end; }
    };
    Extent hole, data;
    // A scan's reads, track after track.
    std::optional<MappedReads> stream;

    void find_extent(uint64_t at);

    uint8_t make_writable();
    uint8_t fail(uint8_t status, std::string why);
    uint8_t in_use();
};

uint8_t DiskImage::State::fail(uint8_t status, std::string why) {
    failure = std::move(why);
    return status;
}

namespace {

// What the host said of a transfer that failed; a short one says nothing.
std::string transfer_failure(const char* what) {
    return errno ? std::strerror(errno) : std::string("the host ") + what + " fewer bytes than asked";
}

}   // namespace

DiskImage::DiskImage() : state_(std::make_unique<State>()) {}
DiskImage::~DiskImage() = default;

std::unique_ptr<DiskImage> DiskImage::open(const std::string& path, std::chrono::milliseconds lock_wait,
                                           std::string& error) {
    UniqueFd fd = open_file(path, O_RDONLY);
    if (!fd) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    return open(std::move(fd), path, raw_format(), lock_wait, error);
}

std::unique_ptr<DiskImage> DiskImage::open(UniqueFd fd, const std::string& path, const ImageFormat& format,
                                           std::chrono::milliseconds lock_wait, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "cannot open '" + path + "': " + why;
        return nullptr;
    };
    // What was checked as a setting may have been swapped since: the
    // descriptor itself must be a file.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (!lock_within(fd.get(), LOCK_SH, lock_wait))
        return fail(errno == EWOULDBLOCK ? "in use by another process" : std::strerror(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));

    std::unique_ptr<DiskImage> image(new DiskImage());
    State& s = *image->state_;
    s.path = path;
    s.lock_wait = lock_wait;
    s.size = uint64_t(st.st_size);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.modified = st.st_mtim;
    s.format = format;
    // Never more than the data before the footer: a disk said to be larger
    // would reach into the footer itself.
    if (format.footer_disk_bytes) {
        if (s.size < VHD_FOOTER_SIZE) return fail("it is shorter than its footer");
        s.size = std::min(s.size - VHD_FOOTER_SIZE, *format.footer_disk_bytes);
    }
    s.fd = std::move(fd);
    s.stream.emplace(s.size);
    return image;
}

uint64_t DiskImage::size() const { return state_->size; }

std::optional<Chs> DiskImage::format_geometry() const { return state_->format.geometry; }

std::string DiskImage::format_name() const { return state_->format.footer_disk_bytes ? "fixed VHD" : "raw"; }

const std::string& DiskImage::path() const { return state_->path; }

uint8_t DiskImage::read(uint64_t offset, void* buffer, size_t bytes) {
    State& s = *state_;
    s.failure.clear();
    if (s.lock_lost) return s.in_use();
    if (offset > s.size || bytes > s.size - offset) return s.fail(BIOS_BAD_SECTOR, "a read beyond its end");
    if (s.stream->read(s.fd.get(), offset, buffer, bytes)) return BIOS_OK;
    if (!read_all(s.fd.get(), offset, buffer, bytes))
        return s.fail(BIOS_BAD_SECTOR, transfer_failure("read"));
    return BIOS_OK;
}

std::string DiskImage::failure() const { return state_->failure; }

uint64_t DiskImage::known_zeros(uint64_t offset, uint64_t bytes) {
    State& s = *state_;
    if (s.lock_lost || offset >= s.size) return 0;
    if (!s.hole.holds(offset) && !s.data.holds(offset)) s.find_extent(offset);
    return s.hole.holds(offset) ? std::min(bytes, s.hole.end - offset) : 0;
}

// A file system that cannot tell holes says the whole file is data.
void DiskImage::State::find_extent(uint64_t at) {
    const off_t data_at = ::lseek(fd.get(), off_t(at), SEEK_DATA);
    if (data_at < 0) {
        if (errno == ENXIO)
            hole = {at, size};
        else
            data = {at, size};
    } else if (uint64_t(data_at) > at) {
        hole = {at, std::min<uint64_t>(uint64_t(data_at), size)};
    } else {
        const off_t hole_at = ::lseek(fd.get(), off_t(at), SEEK_HOLE);
        data = {at, hole_at > data_at ? std::min<uint64_t>(uint64_t(hole_at), size) : size};
    }
}

bool DiskImage::write_untouched() const { return state_->untouched; }

std::vector<DiskFile> DiskImage::files() const {
    return {{state_->device, state_->inode, state_->mode, state_->path, "image"}};
}

uint8_t DiskImage::write(uint64_t offset, const void* buffer, size_t bytes) {
    State& s = *state_;
    s.untouched = true;
    s.failure.clear();
    if (s.lock_lost) return s.in_use();
    // Never past the disk: that would grow the file or overwrite a VHD footer.
    if (offset > s.size || bytes > s.size - offset) return s.fail(BIOS_WRITE_FAULT, "a write beyond its end");
    if (!s.writable) {
        if (uint8_t status = s.make_writable()) return status;
    }
    s.untouched = false;
    // Where the holes were may be what this write changes.
    s.hole = s.data = {};
    if (!write_all(s.fd.get(), offset, buffer, bytes))
        return s.fail(BIOS_WRITE_FAULT, transfer_failure("wrote"));
    return BIOS_OK;
}

uint8_t DiskImage::flush() {
    State& s = *state_;
    s.failure.clear();
    if (s.lock_lost) return s.in_use();
    if (!s.writable) return BIOS_OK;   // nothing written
    int rc;
    do rc = ::fdatasync(s.fd.get());
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? uint8_t(BIOS_OK) : s.fail(BIOS_WRITE_FAULT, std::strerror(errno));
}

uint8_t DiskImage::State::make_writable() {
    if (busy) return in_use();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(BIOS_WRITE_FAULT, std::strerror(errno));
    // The permission bits are the write-protect tab, for root too, who could
    // open the file for writing anyway.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return fail(BIOS_WRITE_PROTECTED, "its permission bits grant no write");
    // The file already open, not whatever the name holds now.
    UniqueFd rw = open_file("/proc/self/fd/" + std::to_string(fd.get()), O_RDWR);
    if (!rw && errno == ENOENT) rw = open_file(path, O_RDWR);
    if (!rw) return fail(BIOS_WRITE_PROTECTED, std::strerror(errno));
    if (::fstat(rw.get(), &st) != 0) return fail(BIOS_WRITE_FAULT, std::strerror(errno));
    // Replaced under its name since it was opened: the file that was read
    // is no longer the image.
    const std::string replaced = "the file was replaced under its name since it was opened";
    if (st.st_dev != device || st.st_ino != inode) return fail(BIOS_WRITE_FAULT, replaced);
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode)
        return fail(BIOS_WRITE_FAULT, replaced);

    // Our own shared lock would stand in the way of the exclusive one on the
    // new descriptor, so it goes first. Two runs upgrading at once cannot
    // deadlock: whoever finds the other's lock gone wins, the other times out.
    ::flock(fd.get(), LOCK_UN);
    release_qemu_locks(fd.get());
    bool had = lock_within(rw.get(), LOCK_EX, lock_wait);
    // While unlocked, another run may have written the image: then what was
    // read before no longer describes it, and nothing more is trusted.
    auto unchanged = [&](int descriptor) {
        return ::fstat(descriptor, &st) == 0 && same_time(st.st_mtim, modified);
    };
    if (had) {
        if (unchanged(rw.get())) {
            fd = std::move(rw);
            writable = true;
            return BIOS_OK;
        }
    } else {
        rw.reset();
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 && take_qemu_locks(fd.get(), false) &&
            unchanged(fd.get())) {
            busy = true;
            return in_use();
        }
    }
    fd.reset();
    lock_lost = true;
    return in_use();
}

// In the words of the open that finds the image held.
uint8_t DiskImage::State::in_use() { return fail(BIOS_NOT_READY, "in use by another process"); }

}   // namespace pc
