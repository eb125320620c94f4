// SPDX-License-Identifier: MIT
#include "pc/disk/qemu_nbd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "pc/common/unique_fd.h"
#include "platform/pc_constants.h"

extern char** environ;

namespace pc {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> find_program(const std::string& name) {
    auto runnable = [](const std::string& file) {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t end = dirs.find(':');
        std::string dir(dirs.substr(0, end));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (runnable(candidate)) return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
}

// Moves fd to a number at least `minimum`, close-on-exec.
UniqueFd above(UniqueFd fd, int minimum) {
    if (!fd || fd.get() >= minimum) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, minimum));
}

// What qemu-nbd said, as one line: its name and the image's name, which
// our own line gives already, dropped; lines joined.
std::string one_line(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("qemu-nbd: ", 0) == 0) line.erase(0, 10);
        if (line.rfind("Failed to blk_new_open '", 0) == 0) {
            size_t end_of_name = line.find("': ");
            if (end_of_name != std::string::npos) line.erase(0, end_of_name + 3);
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (out.size() > 400) out = out.substr(0, 400) + "...";
    return out;
}

// qemu's refusal when another process holds the image: 'Failed to get
// "write" lock' or 'Failed to get shared "write" lock'.
bool lock_refusal(const std::string& said) {
    return said.find("Failed to get ") != std::string::npos && said.find(" lock") != std::string::npos;
}

// A private socket, with our connection waiting on it: made in a directory
// of mode 0700 that is gone, with the socket's name, before this returns.
struct Rendezvous {
    UniqueFd listener, connection;
};

std::optional<Rendezvous> rendezvous(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp == '/' ? tmp : P_tmpdir;
    sockaddr_un where{};
    // A TMPDIR too long for a socket's name leaves the system's own.
    if (base.size() + 32 >= sizeof where.sun_path) base = P_tmpdir;
    std::string dir = base + "/korvelt-nbd-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        error = "cannot make a private directory in " + base + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string socket = dir + "/s";
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, socket.data(), socket.size());
    Rendezvous r;
    r.listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    r.connection = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto* address = reinterpret_cast<const sockaddr*>(&where);
    bool ready = r.listener && r.connection && ::bind(r.listener.get(), address, sizeof where) == 0 &&
                 ::listen(r.listener.get(), 1) == 0 &&
                 ::connect(r.connection.get(), address, sizeof where) == 0;
    int saved = errno;
    ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
    if (!ready) {
        error = "cannot set up a socket for qemu-nbd: " + std::string(std::strerror(saved));
        return std::nullopt;
    }
    return r;
}

// qemu-nbd's environment: ours without another socket activation's, and
// with glibc told to keep freed buffers unless the user says otherwise.
// qemu-nbd takes a fresh buffer for every read request; left to itself,
// glibc maps and unmaps each one, and every byte read costs a page fault in
// the server: half the speed of a track scan.
std::vector<std::string> server_environment() {
    std::vector<std::string> env;
    bool mmap_threshold = false, trim_threshold = false;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.rfind("LISTEN_", 0) == 0) continue;
        mmap_threshold |= v.rfind("MALLOC_MMAP_THRESHOLD_=", 0) == 0;
        trim_threshold |= v.rfind("MALLOC_TRIM_THRESHOLD_=", 0) == 0;
        env.emplace_back(v);
    }
    if (!mmap_threshold) env.emplace_back("MALLOC_MMAP_THRESHOLD_=33554432");
    if (!trim_threshold) env.emplace_back("MALLOC_TRIM_THRESHOLD_=67108864");
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back("LISTEN_PID=" + std::string(20, ' '));   // filled in by the child
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the child says when the program does not run: our words, not qemu's.
constexpr char EXEC_FAILED[] = "korvelt: exec failed\n";

// The child's side of the fork: only calls that are safe there.
[[noreturn]] void exec_server(pid_t parent, int null, int err, int listener, const int* pass, int count,
                              char* const* argv, char* const* envp, char* pid_text) {
    // Should this program die without closing the image, however it dies,
    // the server goes too: killed, since a server told to end while it
    // starts may miss it. A parent gone before this took hold is seen next.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(listener, 3) < 0)
        ::_exit(127);
    // Every source lies above the places, so that none overwrites another.
    for (int i = 0; i < count; ++i)
        if (::dup2(pass[i], CHAIN_FIRST_FD + i) < 0) ::_exit(127);
    const int first_free = CHAIN_FIRST_FD + count;
    if (::close_range(unsigned(first_free), ~0u, 0) != 0)
        for (int fd = first_free; fd < 65536; ++fd) ::close(fd);
    char digits[20];
    int n = 0;
    for (pid_t self = ::getpid(); self > 0 && n < 20; self /= 10) digits[n++] = char('0' + self % 10);
    for (int i = 0; i < n; ++i) pid_text[i] = digits[n - 1 - i];
    pid_text[n] = '\0';
    ::execve(argv[0], argv, envp);
    ssize_t ignored = ::write(2, EXEC_FAILED, sizeof EXEC_FAILED - 1);
    (void)ignored;
    ::_exit(127);
}

// One running qemu-nbd, and what it has said on its error stream.
class Server {
public:
    // The server and our connection to it; none and a reason on failure.
    static std::unique_ptr<Server> start(const std::string& program, const ImageChain& chain, bool read_only,
                                         UniqueFd& connection, std::string& error);
    ~Server() { stop(); }

    pid_t pid() const { return pid_; }
    // Reads what qemu-nbd has written to its error stream without waiting.
    void drain();
    // Waits up to `grace` for the server to end (it does once its client
    // has gone), else ends it.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    std::string said() const { return one_line(stderr_text_); }

private:
    pid_t pid_ = -1;
    UniqueFd stderr_;
    std::string stderr_text_;

    bool reap_within(std::chrono::milliseconds wait);
};

void Server::drain() {
    char buffer[4096];
    while (stderr_) {
        ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (stderr_text_.size() < 16384) stderr_text_.append(buffer, size_t(n));
        } else if (n == 0) {
            stderr_.reset();
        } else if (errno != EINTR) {
            return;
        }
    }
}

bool Server::reap_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        int status;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        drain();
        if (Clock::now() >= deadline) return false;
        // The error stream closes as the server exits: woken by that, or
        // looked at again soon.
        pollfd p{stderr_ ? stderr_.get() : -1, POLLIN, 0};
        ::poll(&p, 1, 1);
    }
}

void Server::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0 && !reap_within(grace)) {
        ::kill(pid_, SIGTERM);
        if (!reap_within(std::chrono::milliseconds(2000))) {
            ::kill(pid_, SIGKILL);
            reap_within(std::chrono::milliseconds(5000));
        }
    }
    drain();
    stderr_.reset();
}

std::unique_ptr<Server> Server::start(const std::string& program, const ImageChain& chain, bool read_only,
                                      UniqueFd& connection, std::string& error) {
    auto sockets = rendezvous(error);
    if (!sockets) return nullptr;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    UniqueFd err_read(pipe_fds[0]), err_write(pipe_fds[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Clear of 0 to 3 and of the chain's places, so that putting them in
    // place cannot overwrite each other.
    const int clear = CHAIN_FIRST_FD + int(chain.files.size());
    UniqueFd listener = above(std::move(sockets->listener), clear);
    err_write = above(std::move(err_write), clear);
    null = above(std::move(null), clear);
    std::vector<UniqueFd> passed;
    std::vector<int> pass;
    for (const ChainFile& f : chain.files) {
        passed.emplace_back(::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, clear));
        pass.push_back(passed.back().get());
    }
    bool ready = listener && err_write && null;
    for (int fd : pass) ready = ready && fd >= 0;
    if (!ready) {
        error = std::string("cannot set up descriptors: ") + std::strerror(errno);
        return nullptr;
    }
    // Everything the child needs is made before the fork. The format and
    // every file are in the options: qemu-nbd opens by name only the
    // descriptors it is given.
    std::vector<std::string> args = {program};
    if (read_only) args.push_back("--read-only");
    args.push_back("--");
    args.push_back(chain.options());
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = server_environment();
    std::vector<char*> envp = pointers(env);
    char* pid_text = env.back().data() + std::strlen("LISTEN_PID=");
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start qemu-nbd: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0)
        exec_server(parent, null.get(), err_write.get(), listener.get(), pass.data(), int(pass.size()),
                    argv.data(), envp.data(), pid_text);
    auto server = std::make_unique<Server>();
    server->pid_ = pid;
    server->stderr_ = std::move(err_read);
    ::fcntl(server->stderr_.get(), F_SETFL, O_NONBLOCK);
    connection = std::move(sockets->connection);
    return server;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}   // namespace

struct QemuNbdImage::State {
    std::string shown;   // as the setting gave it
    std::string program;
    ImageFormat format;
    ImageChain chain;
    QemuNbdOptions options;
    std::unique_ptr<Server> server;
    std::unique_ptr<NbdClient> client;   // goes before the server
    uint64_t size = 0;
    bool writable = false;
    std::optional<std::string> busy;   // why the restart for writing was refused, once
    bool lost = false;                 // no server could be had back: nothing can be read
    bool untouched = false;            // the last failed write sent nothing
    std::optional<std::string> error;

    // Starts a server and connects, waiting up to lock_wait for an image
    // another process holds. The refusal as one line; `locked` when it was
    // the image's lock.
    std::optional<std::string> launch(bool read_only, bool& locked);
    std::optional<std::string> launch_once(bool read_only, bool& locked);
    bool deferred() const { return options.deferred_size && !client && !lost; }
    uint8_t serve_deferred();
    void shut();
    bool unchanged() const;
    bool may_write(std::string& why) const;
    uint8_t become_writable();
    uint8_t failed(uint8_t status);
};

void QemuNbdImage::State::shut() {
    client.reset();   // the disconnect is what tells qemu-nbd to end
    server.reset();
}

std::optional<std::string> QemuNbdImage::State::launch_once(bool read_only, bool& locked) {
    std::string why;
    UniqueFd connection;
    server = Server::start(program, chain, read_only, connection, why);
    if (!server) return why;
    client = NbdClient::handshake(std::move(connection), "", why, options.limits);
    if (client) return std::nullopt;
    // A server that cannot open the image exits, its reason on its error
    // stream; one that has not exited is ended.
    server->stop(std::chrono::milliseconds(2000));
    std::string said = server->said();
    server.reset();
    locked = lock_refusal(said);
    if (locked) return std::string("in use by another process");
    if (said == one_line(EXEC_FAILED)) return program + " does not run";
    if (said.empty()) return "qemu-nbd did not serve it: " + why;
    return "qemu-nbd cannot open " + format.what + ": " + said;
}

std::optional<std::string> QemuNbdImage::State::launch(bool read_only, bool& locked) {
    const auto deadline = Clock::now() + options.lock_wait;
    for (;;) {
        auto refused = launch_once(read_only, locked);
        if (!refused || !locked || Clock::now() >= deadline) return refused;
        // Each try starts a server: tried less often than a lock of our own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

QemuNbdImage::QemuNbdImage() : state_(std::make_unique<State>()) {}

QemuNbdImage::~QemuNbdImage() { state_->shut(); }

std::unique_ptr<QemuNbdImage> QemuNbdImage::open(ImageChain chain, const ImageFormat& format,
                                                 const QemuNbdOptions& options, std::string& error) {
    const std::string path = chain.files.at(0).path;
    auto fail = [&](const std::string& why) {
        error = "cannot open '" + path + "': " + why;
        return nullptr;
    };
    std::unique_ptr<QemuNbdImage> image(new QemuNbdImage());
    State& s = *image->state_;
    s.shown = path;
    s.format = format;
    s.options = options;
    s.chain = std::move(chain);
    auto program = find_program(options.program);
    if (!program)
        return fail(format.what +
                    " is read through qemu-nbd, which is not installed (Debian's package qemu-utils "
                    "brings it)");
    s.program = *program;
    if (options.deferred_size) {
        s.size = *options.deferred_size;
        return image;
    }
    bool locked = false;
    if (auto why = s.launch(true, locked)) return fail(*why);
    s.size = s.client->size();
    return image;
}

// The first request of a deferred disk: served read-only from now on, as
// the disk it was read as. The caller's locks still stand, so that no
// writer can have come in between.
uint8_t QemuNbdImage::State::serve_deferred() {
    bool locked = false;
    if (auto why = launch(true, locked)) {
        lost = true;
        error = *why;
        return BIOS_NOT_READY;
    }
    if (client->size() != size) {
        shut();
        lost = true;
        error = "qemu-nbd reads it as a disk of " + std::to_string(client->size()) + " bytes, not " +
                std::to_string(size);
        return BIOS_NOT_READY;
    }
    return BIOS_OK;
}

uint64_t QemuNbdImage::size() const { return state_->size; }
std::optional<Chs> QemuNbdImage::format_geometry() const { return state_->format.geometry; }

std::string QemuNbdImage::format_name() const { return state_->format.name; }
bool QemuNbdImage::writable() const { return state_->writable; }
pid_t QemuNbdImage::server_pid() const { return state_->server ? state_->server->pid() : -1; }
const ImageChain& QemuNbdImage::chain() const { return state_->chain; }
const std::optional<std::string>& QemuNbdImage::last_error() const { return state_->error; }
bool QemuNbdImage::write_untouched() const { return state_->untouched; }
std::string QemuNbdImage::qemu_options() const { return state_->chain.options_by_path(); }

std::vector<DiskFile> QemuNbdImage::files() const {
    std::vector<DiskFile> out;
    for (const ChainFile& f : state_->chain.files)
        if (!f.role.empty()) out.push_back({f.st.st_dev, f.st.st_ino, f.st.st_mode, f.path, f.role});
    return out;
}

// Nothing in the chain written or replaced by another process since it
// was opened: what was read still describes it.
bool QemuNbdImage::State::unchanged() const {
    struct stat named;
    const ChainFile& top = chain.files[0];
    if (::stat(shown.c_str(), &named) != 0 || named.st_dev != top.st.st_dev || named.st_ino != top.st.st_ino)
        return false;
    for (const ChainFile& f : chain.files) {
        struct stat now;
        if (f.role.empty()) continue;
        if (::fstat(f.fd.get(), &now) != 0 || !same_time(now.st_mtim, f.st.st_mtim) ||
            now.st_size != f.st.st_size)
            return false;
    }
    return true;
}

// The permission bits are the write-protect tab, for root too, of every
// file qemu writes: the image, its extents, its data file.
bool QemuNbdImage::State::may_write(std::string& why) const {
    for (const ChainFile& f : chain.files) {
        if (f.role.empty() || f.role == "backing file") continue;
        struct stat st;
        const std::string proc = "/proc/self/fd/" + std::to_string(f.fd.get());
        const bool image = f.role == "image";
        const std::string file = "its " + f.role + " '" + f.path + "'";
        if (::fstat(f.fd.get(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            why = image ? "its permission bits grant no write"
                        : "the permission bits of " + file + " grant no write";
            return false;
        }
        if (::fstat(f.fd.get(), &st) != 0 || ::access(proc.c_str(), W_OK) != 0) {
            why = (image ? "" : file + ": ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The client's reason, and what the server said, if anything.
uint8_t QemuNbdImage::State::failed(uint8_t status) {
    error = client->last_error();
    server->drain();
    if (std::string said = server->said(); !said.empty())
        error = error.value_or("") + " (qemu-nbd: " + said + ")";
    return status;
}

uint8_t QemuNbdImage::read(uint64_t offset, void* buffer, size_t bytes) {
    State& s = *state_;
    s.error.reset();
    if (s.deferred()) {
        if (uint8_t status = s.serve_deferred()) return status;
    }
    if (s.lost || !s.client) {
        s.error = "the image is no longer served";
        return BIOS_NOT_READY;
    }
    if (uint8_t status = s.client->read(offset, buffer, bytes)) return s.failed(status);
    return BIOS_OK;
}

uint64_t QemuNbdImage::known_zeros(uint64_t offset, uint64_t bytes) {
    State& s = *state_;
    return s.lost || !s.client ? 0 : s.client->known_zeros(offset, bytes);
}

uint8_t QemuNbdImage::State::become_writable() {
    if (busy) {
        error = busy;
        return BIOS_NOT_READY;
    }
    if (format.read_only) {
        error = "qemu takes no writes to " + format.what;
        return BIOS_WRITE_PROTECTED;
    }
    std::string why;
    if (!may_write(why)) {
        error = why;
        return BIOS_WRITE_PROTECTED;
    }
    if (options.before_writing) options.before_writing();
    shut();
    // Written or replaced by another process since it was opened: what was
    // read before no longer describes it. Asked again once the write lock
    // is won, since another run may have written while this one waited.
    const std::string changed = "'" + shown + "' changed while it was open";
    if (!unchanged()) {
        lost = true;
        error = changed;
        return BIOS_NOT_READY;
    }
    bool locked = false;
    auto refused = launch(false, locked);
    if (!refused && client->size() == size && unchanged()) {
        writable = true;
        return BIOS_OK;
    }
    if (!refused) {
        shut();
        lost = true;
        error = unchanged() ? "'" + shown + "' changed size while it was open" : changed;
        return BIOS_NOT_READY;
    }
    // Back to reading, as before the attempt.
    shut();
    if (!launch(true, locked) && client->size() == size && unchanged()) {
        busy = refused;
        error = *refused;
        return BIOS_NOT_READY;
    }
    shut();
    lost = true;
    error = *refused;
    return BIOS_NOT_READY;
}

uint8_t QemuNbdImage::write(uint64_t offset, const void* buffer, size_t bytes) {
    State& s = *state_;
    s.error.reset();
    s.untouched = true;
    if (s.lost || (!s.client && !s.deferred())) {
        s.error = "the image is no longer served";
        return BIOS_NOT_READY;
    }
    // Never past the disk, before anything is restarted for it.
    if (offset > s.size || bytes > s.size - offset) {
        s.error = "a write of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
                  " is beyond the disk";
        return BIOS_WRITE_FAULT;
    }
    if (!s.writable) {
        if (uint8_t status = s.become_writable()) return status;
    }
    uint8_t status = s.client->write(offset, buffer, bytes);
    s.untouched = status != BIOS_OK && !s.client->write_sent();
    if (status) return s.failed(status);
    // DOS and the repair take a write as done when it returns.
    s.untouched = false;
    if (uint8_t status = s.client->flush()) return s.failed(status);
    return BIOS_OK;
}

uint8_t QemuNbdImage::flush() {
    State& s = *state_;
    s.error.reset();
    if (s.deferred()) return BIOS_OK;   // nothing written
    if (s.lost || !s.client) {
        s.error = "the image is no longer served";
        return BIOS_NOT_READY;
    }
    if (uint8_t status = s.client->flush()) return s.failed(status);
    return BIOS_OK;
}

}   // namespace pc
