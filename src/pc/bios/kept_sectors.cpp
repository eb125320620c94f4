// SPDX-License-Identifier: MIT
#include "pc/bios/kept_sectors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/common/json_text.h"
#include "pc/common/sha256.h"
#include "pc/common/unique_fd.h"
#include "pc/common/utc_time.h"

namespace pc {

namespace {

// Gives up after this many names taken: a directory that full is no place
// to look for evidence.
constexpr int MAX_COPIES = 1000;

// Loops because write() may take only part of the data. On false, errno holds the reason, which
// create_file hands on to its caller.
bool write_all(int fd, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno and would loop forever; EIO ends it with a
        // reason to report.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

// A taken name is told apart from a failure so that keep_sectors can try the next copy number;
// with failed, errno says why.
enum class Created { yes, name_taken, failed };

// The file, new, with these bytes, flushed to the disk.
Created create_file(const std::string& path, const void* data, size_t bytes, mode_t mode) {
    // O_EXCL makes the creation itself the test for a free name, so two runs at once cannot both
    // take it, and a file already there is never overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return errno == EEXIST ? Created::name_taken : Created::failed;
    if (write_all(fd.get(), data, bytes) && ::fsync(fd.get()) == 0) return Created::yes;
    // close and unlink may change errno, so the first failure's reason is saved before the partial
    // file is removed.
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return Created::failed;
}

// Flushing a file does not make its directory entry durable; the directory needs an fsync of its
// own.
bool sync_directory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Room for ".<sector number>.<copy>.json" within a file name's 255 bytes.
constexpr size_t MAX_STEM = 200;

// An image's name, cut where a file name of its own would be too long,
// never inside a UTF-8 sequence.
std::string bounded(std::string name) {
    if (name.size() <= MAX_STEM) return name;
    // name[cut] is the first byte dropped. If a three-byte character fills bytes 199 to 201, byte
    // 200 is a continuation byte, so the cut moves back to 199 and the whole character goes.
    size_t cut = MAX_STEM;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

// A path that cannot be resolved is returned as it was given.
std::string absolute(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string sidecar_text(const KeptWrite& w, const std::string& data_name, const std::string& kept_sha,
                         const std::string& written_sha) {
    const auto number = [](uint64_t v) { return std::to_string(v); };
    // Without a device and inode the image may be no local file, such as an NBD URI, so its name
    // is left unresolved.
    const std::string image = w.device_inode ? absolute(w.image) : w.image;
    return "{\n  \"format\": 2,\n  \"kept\": " + json_string(data_name) +
           ",\n  \"image\": " + json_string(image) + ",\n  \"setting\": " + json_string(w.setting) +
           ",\n  \"disk_format\": " + json_string(w.disk_format) +
           ",\n  \"device\": " + (w.device_inode ? number(w.device_inode->first) : "null") +
           ",\n  \"inode\": " + (w.device_inode ? number(w.device_inode->second) : "null") +
           ",\n  \"bios_drive\": " + number(w.bios_drive) + ",\n  \"cylinder\": " + number(w.at.cylinder) +
           ",\n  \"head\": " + number(w.at.head) + ",\n  \"sector\": " + number(w.at.sector) +
           ",\n  \"sector_number\": " + number(w.sector_number) + ",\n  \"count\": " + number(w.count) +
           ",\n  \"kept_sha256\": " + json_string(kept_sha) +
           ",\n  \"written_sha256\": " + json_string(written_sha) +
           ",\n  \"time\": " + json_string(utc_now()) + ",\n  \"program\": " + json_string(w.program) +
           ",\n  \"operation\": " + json_string(w.operation) + "\n}\n";
}

}   // namespace

// Returns the two paths only once both files and their directory entries are flushed, because
// write_keeping overwrites the sectors on the strength of that. Otherwise it returns nothing and
// the reason is in why.
std::optional<KeptFiles> keep_sectors(const std::string& dir, const KeptWrite& write,
                                      const uint8_t* old_bytes, const uint8_t* new_bytes, size_t bytes,
                                      std::string& why) {
    auto fail = [&](std::string reason) -> std::optional<KeptFiles> {
        why = std::move(reason);
        return std::nullopt;
    };
    auto host_failure = [&] { return fail(strerror(errno ? errno : EIO)); };
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return host_failure();
    if (!S_ISDIR(st.st_mode)) return fail("it is no directory");
    // Root can create files whatever the mode says, so the bits are looked at here: a directory of
    // mode 0555 is refused for root too.
    if ((st.st_mode & 0222) == 0) return fail("its permission bits grant no write");
    const std::string stem =
        dir + "/" + bounded(base_name(write.image)) + "." + std::to_string(write.sector_number);
    const std::string kept_sha = sha256_hex(old_bytes, bytes), written_sha = sha256_hex(new_bytes, bytes);
    // The copies get the image's permissions without execute bits: 0755 asks for 0644, which the
    // umask may narrow further.
    const mode_t mode = write.mode & 0666;
    for (int copy = 1; copy <= MAX_COPIES; ++copy) {
        // Sector 63 of disk.img gives disk.img.63.bin and disk.img.63.json; the next copy is
        // disk.img.63.2.bin with its own sidecar.
        const std::string name = copy == 1 ? stem : stem + "." + std::to_string(copy);
        KeptFiles files{name + ".bin", name + ".json"};
        // The sidecar's name is taken first: a name whose data file is
        // gone but whose sidecar stays is not used again.
        const std::string sidecar = sidecar_text(write, base_name(files.data), kept_sha, written_sha);
        Created made = create_file(files.sidecar, sidecar.data(), sidecar.size(), mode);
        if (made == Created::name_taken) continue;
        if (made == Created::failed) return host_failure();
        made = create_file(files.data, old_bytes, bytes, mode);
        const int saved = errno;
        // A sidecar must not describe data that was not kept, so it goes again, even when only the
        // data file's name was taken and the next number is tried.
        if (made != Created::yes) ::unlink(files.sidecar.c_str());
        errno = saved;
        if (made == Created::name_taken) continue;
        if (made == Created::failed) return host_failure();
        if (sync_directory(dir)) return files;
        // The reason is taken from errno before drop_kept, whose own calls may change it.
        const auto failed = host_failure();
        drop_kept(files);
        return failed;
    }
    return fail(std::to_string(MAX_COPIES) + " copies of its sectors there already");
}

// The data file goes first: a stop between the two leaves a sidecar alone, and its name then stays
// taken.
void drop_kept(const KeptFiles& files) {
    ::unlink(files.data.c_str());
    ::unlink(files.sidecar.c_str());
    const size_t slash = files.data.rfind('/');
    if (slash != std::string::npos) sync_directory(files.data.substr(0, slash));
}

}   // namespace pc
