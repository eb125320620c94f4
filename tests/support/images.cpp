// SPDX-License-Identifier: MIT
#include "support/images.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "kit/fat_edit.h"
#include "pc/fat/fat_file_system.h"
#include "support/file_block_device.h"
#include "support/test_dirs.h"

extern char** environ;

namespace test {
namespace {

const char* const EXTRA_PATH = "/usr/sbin:/sbin:/usr/local/sbin";

std::string search_path() {
    const char* path = getenv("PATH");
    std::string result = path && *path ? path : "/usr/bin:/bin";
    return result + ":" + EXTRA_PATH;
}

std::string find_tool(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    std::stringstream dirs(search_path());
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        if (item.rfind("MTOOLS_SKIP_CHECK=", 0) == 0 || item.rfind("TZ=", 0) == 0 ||
            item.rfind("PATH=", 0) == 0)
            continue;
        env.push_back(item);
    }
    env.push_back("MTOOLS_SKIP_CHECK=1");
    env.push_back("TZ=UTC0");
    env.push_back("PATH=" + search_path());
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> result;
    for (auto& s : items) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// Feeds `input` and drains both output pipes together, so that a tool that
// writes much to one of them never blocks.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, ToolResult& result) {
    size_t written = 0;
    if (input.empty()) in.close_end(1);
    char buffer[4096];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.fd[1]) {
                ssize_t w = write(in.fd[1], input.data() + written, input.size() - written);
                if (w > 0) written += size_t(w);
                if (w < 0 || written == input.size()) in.close_end(1);
                continue;
            }
            Pipe& p = fds[i].fd == out.fd[0] ? out : err;
            std::string& text = &p == &out ? result.out : result.err;
            ssize_t r = read(p.fd[0], buffer, sizeof buffer);
            if (r > 0)
                text.append(buffer, size_t(r));
            else if (r == 0 || errno != EINTR)
                p.close_end(0);
        }
    }
}

std::string bytes_offset(uint64_t sectors) { return std::to_string(sectors * 512); }

}   // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input) {
    ToolResult result;
    if (argv.empty()) return result;
    std::string program = find_tool(argv[0]);
    if (program.empty()) {
        result.err = argv[0] + ": not installed";
        return result;
    }
    Pipe in, out, err;
    // The tool must not see the write end of its stdin, or it never sees EOF.
    signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = tool_environment();
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (rc != 0) {
        result.err = argv[0] + ": " + strerror(rc);
        return result;
    }
    exchange(in, out, err, input, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string run_tool_ok(const std::vector<std::string>& argv, const std::string& input) {
    ToolResult r = run_tool(argv, input);
    if (r.status != 0)
        throw std::runtime_error(describe(argv) + " failed (status " + std::to_string(r.status) +
                                 "): " + r.err + r.out);
    return r.out;
}

bool have_tool(const std::string& name) { return !find_tool(name).empty(); }

std::string missing_tools(const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& n : names)
        if (!have_tool(n)) missing += (missing.empty() ? "" : " ") + n;
    return missing;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> to_bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Volume::mtools_image() const { return image + "@@" + bytes_offset(offset); }

void make_floppy(const std::string& path, const std::string& kilobytes,
                 const std::vector<std::string>& mkfs_options) {
    std::vector<std::string> argv = {"mkfs.fat", "-C"};
    argv.insert(argv.end(), mkfs_options.begin(), mkfs_options.end());
    argv.push_back(path);
    argv.push_back(kilobytes);
    run_tool_ok(argv);
}

void make_blank(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    int rc = ftruncate(fd, off_t(bytes));
    close(fd);
    if (rc != 0) throw std::runtime_error("cannot size " + path);
}

void make_partitioned_disk(const std::string& path, unsigned cylinders, unsigned heads, unsigned sectors,
                           const std::string& sfdisk_script) {
    make_blank(path, uint64_t(cylinders) * heads * sectors * 512);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, sfdisk_script);
}

void format_at(const Volume& v, uint64_t sectors, const std::vector<std::string>& mkfs_options) {
    if (sectors % 2) throw std::runtime_error("format_at: mkfs.fat sizes volumes in KiB");
    // Hidden sectors = the volume's start, as DOS's FDISK and FORMAT leave them.
    std::vector<std::string> argv = {"mkfs.fat", "--offset=" + std::to_string(v.offset), "-h",
                                     std::to_string(v.offset)};
    argv.insert(argv.end(), mkfs_options.begin(), mkfs_options.end());
    argv.push_back(v.image);
    argv.push_back(std::to_string(sectors / 2));
    run_tool_ok(argv);
}

Volume floppy_volume(const std::string& path, const std::string& kilobytes) {
    make_floppy(path, kilobytes);
    return {path, 0};
}

Volume fat16_disk(const std::string& path, unsigned cylinders) {
    const unsigned sectors = cylinders * 16 * 63 - 63;
    make_partitioned_disk(path, cylinders, 16, 63,
                          "start=63, size=" + std::to_string(sectors) + ", type=6\n");
    Volume v{path, 63};
    format_at(v, sectors & ~1u, {"-F", "16", "-g", "16/63"});
    return v;
}

Volume fat32_disk(const std::string& path) {
    constexpr unsigned CYLINDERS = 68;   // 65525 clusters of one sector need about 33 MiB
    const unsigned sectors = CYLINDERS * 16 * 63 - 63;
    make_partitioned_disk(path, CYLINDERS, 16, 63,
                          "start=63, size=" + std::to_string(sectors) + ", type=c\n");
    Volume v{path, 63};
    format_at(v, sectors & ~1u, {"-F", "32", "-s", "1", "-g", "16/63"});
    return v;
}

void mcopy(const Volume& v, const std::string& host_file, const std::string& dos_path) {
    run_tool_ok({"mcopy", "-m", "-o", "-i", v.mtools_image(), host_file, dos_path});
}

void put_file(const Volume& v, const std::string& dos_path, const std::string& contents,
              const DosStamp& stamp) {
    TempDir dir;
    std::string host = dir.file("data");
    write_bytes(host, to_bytes(contents));
    tm t{};
    t.tm_year = stamp.year - 1900;
    t.tm_mon = stamp.month - 1;
    t.tm_mday = stamp.day;
    t.tm_hour = stamp.hour;
    t.tm_min = stamp.minute;
    t.tm_sec = stamp.second;
    timeval times[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
    if (utimes(host.c_str(), times) != 0) throw std::runtime_error("utimes failed");
    mcopy(v, host, dos_path);
}

void mattrib(const Volume& v, const std::vector<std::string>& options, const std::string& dos_path) {
    std::vector<std::string> argv = {"mattrib", "-i", v.mtools_image()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dos_path);
    run_tool_ok(argv);
}

void mlabel(const Volume& v, const std::string& label) {
    run_tool_ok({"mlabel", "-i", v.mtools_image(), "::" + label});
}

void mmd(const Volume& v, const std::string& dos_path) {
    run_tool_ok({"mmd", "-i", v.mtools_image(), dos_path});
}

std::string mdir_a(const Volume& v, const std::string& dos_dir) {
    return run_tool_ok({"mdir", "-a", "-i", v.mtools_image(), dos_dir});
}

std::string mtype(const Volume& v, const std::string& dos_path) {
    return run_tool_ok({"mtype", "-i", v.mtools_image(), dos_path});
}

std::string minfo(const Volume& v) { return run_tool_ok({"minfo", "-i", v.mtools_image()}); }

// Lines like "  A  SHR     ::/IO.SYS".
std::vector<MattribEntry> mattrib_list(const Volume& v, const std::string& dos_dir) {
    std::string dir = dos_dir;
    if (dir.empty() || dir.back() != '/') dir += '/';
    std::stringstream lines(run_tool_ok({"mattrib", "-i", v.mtools_image(), dir + "*"}));
    std::vector<MattribEntry> entries;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 14) continue;
        MattribEntry e;
        e.name = line.substr(line.rfind('/') + 1);
        e.attrib = uint8_t((line[2] == 'A' ? 0x20 : 0) | (line[5] == 'S' ? 0x04 : 0) |
                           (line[6] == 'H' ? 0x02 : 0) | (line[7] == 'R' ? 0x01 : 0));
        entries.push_back(e);
    }
    return entries;
}

pc::DirName dos_name(const std::string& name) {
    pc::DirName out;
    out.fill(' ');
    const size_t dot = name == "." || name == ".." ? std::string::npos : name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3) throw std::runtime_error("not an 8.3 name: " + name);
    std::copy(base.begin(), base.end(), out.begin());
    std::copy(ext.begin(), ext.end(), out.begin() + 8);
    return out;
}

std::string dotted_name(const pc::DirName& name) {
    std::string base(name.begin(), name.begin() + 8), ext(name.begin() + 8, name.end());
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

// Entry lines: 8 name bytes, a blank, 3 extension bytes, then the size or
// <DIR>, the date, the time, and the long name when there is one.
std::vector<MdirEntry> parse_mdir(const std::string& output) {
    std::vector<MdirEntry> entries;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 13 || line[0] == ' ' || line[8] != ' ') continue;
        if (line.rfind("Directory for", 0) == 0) continue;
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        };
        MdirEntry e;
        std::string base = trim(line.substr(0, 8));
        std::string ext = trim(line.substr(9, 3));
        e.name = ext.empty() ? base : base + "." + ext;
        std::stringstream rest(line.substr(12));
        std::string size;
        rest >> size >> e.date >> e.time;
        if (e.time.empty()) continue;
        if (size == "<DIR>")
            e.directory = true;
        else
            e.size = uint32_t(std::stoul(size));
        if (e.time.size() == 4) e.time = "0" + e.time;
        entries.push_back(e);
    }
    return entries;
}

std::unique_ptr<kit::EditableFat> open_volume(const Volume& v) {
    return kit::open_fat(std::make_unique<FileBlockDevice>(v.image, v.offset * 512));
}

std::string read_all(pc::OpenFile& file) {
    std::string data(file.size(), '\0');
    const int n = file.read(0, reinterpret_cast<uint8_t*>(data.data()), file.size());
    if (n != int(data.size())) throw std::runtime_error("read of an open file failed");
    return data;
}

namespace {

// The bytes of `from` after `start` into a new file `to`, their holes kept:
// only the data of a sparse image of gigabytes is read.
void copy_tail_sparse(const std::string& from, uint64_t start, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    if (out < 0 || ::fstat(in, &st) != 0 || start > uint64_t(st.st_size)) {
        ::close(in);
        if (out >= 0) ::close(out);
        throw std::runtime_error("cannot copy " + from + " from byte " + std::to_string(start));
    }
    std::vector<uint8_t> chunk(1 << 20);
    bool ok = ::ftruncate(out, off_t(uint64_t(st.st_size) - start)) == 0;
    for (off_t data = ::lseek(in, off_t(start), SEEK_DATA); ok && data >= 0;) {
        const off_t end = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; ok && at < end;) {
            const ssize_t n =
                ::pread(in, chunk.data(), size_t(std::min<off_t>(off_t(chunk.size()), end - at)), at);
            ok = n > 0 && ::pwrite(out, chunk.data(), size_t(n), at - off_t(start)) == n;
            at += n;
        }
        data = ::lseek(in, end, SEEK_DATA);
    }
    ::close(in);
    if (::close(out) != 0 || !ok) throw std::runtime_error("cannot copy " + from + " to " + to);
}

}   // namespace

bool fsck_clean(const Volume& v, std::string* report) {
    std::string image = v.image;
    TempDir dir;
    if (v.offset) {
        image = dir.file("volume");
        copy_tail_sparse(v.image, v.offset * 512, image);
    }
    ToolResult r = run_tool({"fsck.fat", "-n", image});
    if (report) *report = r.out + r.err;
    return r.status == 0;
}

}   // namespace test
