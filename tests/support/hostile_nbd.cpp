// SPDX-License-Identifier: MIT
#include "support/hostile_nbd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test {

namespace {

// Runs a small NBD server in a forked child, with faults that can be switched on. The child takes
// one connection after another; serve greets the client, answers options until one selects the
// export, then handles requests until a disconnect, a socket error or a fault ends it. Integers on
// the wire are big-endian, written by put and read by get, while send_all and receive_all move
// whole messages. Parent and child share no memory after the fork, so a test sees the effect of
// writes in the image file.
void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}
// The first byte is the most significant: 01 02 gives 258.
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return; SIGPIPE would end the
        // server process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
bool receive_all(int fd, void* buffer, size_t bytes) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        ssize_t n = ::recv(fd, p, bytes, 0);
        // Zero is the peer's close, so a message cut short counts as a failure.
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

constexpr uint64_t NBD_MAGIC = 0x4e42444d41474943, OPTION_MAGIC = 0x49484156454f5054;
constexpr uint64_t OPTION_REPLY_MAGIC = 0x3e889045565a9;
constexpr uint32_t SIMPLE_REPLY_MAGIC = 0x67446698;
constexpr uint32_t OPT_EXPORT_NAME = 1, OPT_GO = 7, REP_ACK = 1, REP_INFO = 3, REP_ERR_UNSUP = 0x80000001;
constexpr uint16_t HAS_FLAGS = 1, SEND_FLUSH = 4;
constexpr uint16_t CMD_READ = 0, CMD_WRITE = 1, CMD_DISC = 2, CMD_FLUSH = 3;
constexpr uint32_t EIO_VALUE = 5, EINVAL_VALUE = 22;

void option_reply(int fd, uint32_t option, uint32_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r;
    put(r, OPTION_REPLY_MAGIC, 8);
    put(r, option, 4);
    put(r, type, 4);
    put(r, data.size(), 4);
    r.insert(r.end(), data.begin(), data.end());
    send_all(fd, r);
}

// Returning is how this hangs up: the accept loop then closes the connection and waits for the
// next one.
void serve(int fd, int file, HostileNbd::Fault fault, uint64_t at) {
    struct stat st;
    if (::fstat(file, &st) != 0) return;
    const uint64_t size = uint64_t(st.st_size);
    const uint16_t flags = HAS_FLAGS | (fault == HostileNbd::Fault::no_flush ? 0 : SEND_FLUSH);
    std::vector<uint8_t> hello;
    put(hello, NBD_MAGIC, 8);
    put(hello, OPTION_MAGIC, 8);
    put(hello, 3, 2);   // fixed newstyle, no zeroes
    if (!send_all(fd, hello)) return;
    uint8_t client_flags[4];
    if (!receive_all(fd, client_flags, 4)) return;
    for (;;) {
        uint8_t head[16];
        if (!receive_all(fd, head, sizeof head)) return;
        const uint32_t option = uint32_t(get(head + 8, 4)), length = uint32_t(get(head + 12, 4));
        std::vector<uint8_t> data(length);
        if (length > 65536 || !receive_all(fd, data.data(), length)) return;
        if (option == OPT_GO) {
            std::vector<uint8_t> info;
            put(info, 0, 2);
            put(info, size, 8);
            put(info, flags, 2);
            // The information has to come before the acknowledgement, which ends the negotiation.
            option_reply(fd, option, REP_INFO, info);
            option_reply(fd, option, REP_ACK, {});
            break;
        }
        if (option == OPT_EXPORT_NAME) {
            // This option is answered with the bare size and flags, without the header that
            // option_reply writes.
            std::vector<uint8_t> r;
            put(r, size, 8);
            put(r, flags, 2);
            if (!send_all(fd, r)) return;
            break;
        }
        // The loop goes on after a refusal, so the client can fall back to another option on the
        // same connection.
        option_reply(fd, option, REP_ERR_UNSUP, {});
    }
    for (;;) {
        // Fixed request header: type at byte 6, the client's cookie at 8, offset at 16, length at
        // 24.
        uint8_t request[28];
        if (!receive_all(fd, request, sizeof request)) return;
        const uint16_t type = uint16_t(get(request + 6, 2));
        const uint64_t offset = get(request + 16, 8);
        const uint32_t length = uint32_t(get(request + 24, 4));
        std::vector<uint8_t> data(type == CMD_READ || type == CMD_WRITE ? length : 0);
        // The range is half open. With `at` 1000, a read of 512 bytes from 512 hangs up, one from
        // 1024 does not.
        if (type == CMD_READ && fault == HostileNbd::Fault::hang_up_on_read && offset <= at &&
            at < offset + length)
            return;
        // The payload is taken off the stream even for a write that will be refused, or the next
        // header would be read out of its middle.
        if (type == CMD_WRITE && !receive_all(fd, data.data(), length)) return;
        uint32_t error = offset + length > size ? EINVAL_VALUE : 0;
        if (!error && type == CMD_READ &&
            ::pread(file, data.data(), length, off_t(offset)) != ssize_t(length))
            error = EIO_VALUE;
        if (!error && type == CMD_WRITE) {
            if (::pwrite(file, data.data(), length, off_t(offset)) != ssize_t(length)) error = EIO_VALUE;
            ::fsync(file);
            // The data is in the file by now; the client just gets no word of it.
            if (fault == HostileNbd::Fault::hang_up_on_write) return;
        }
        if (type == CMD_FLUSH && fault == HostileNbd::Fault::fail_flush) error = EIO_VALUE;
        if (type == CMD_DISC) return;
        std::vector<uint8_t> reply;
        put(reply, SIMPLE_REPLY_MAGIC, 4);
        put(reply, error, 4);
        // The cookie goes back unchanged, as the client matches replies to requests by it.
        reply.insert(reply.end(), request + 8, request + 16);
        // A failed read carries no data; the client would take extra bytes for the next reply.
        if (type == CMD_READ && !error) reply.insert(reply.end(), data.begin(), data.end());
        if (!send_all(fd, reply)) return;
    }
}

}   // namespace

// Binding and listening come before the fork, so a client may connect as soon as the constructor
// returns: the connection waits in the backlog until the child accepts it.
HostileNbd::HostileNbd(const std::string& socket, const std::string& file, Fault fault, uint64_t at)
    : socket_(socket) {
    ::unlink(socket.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, which leaves room for its closing zero.
    if (listener < 0 || socket.size() >= sizeof where.sun_path) throw std::runtime_error("no socket");
    std::memcpy(where.sun_path, socket.data(), socket.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener, 8) != 0)
        throw std::runtime_error("cannot listen on " + socket);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // One connection at a time, each to its end, for as long as the test wants.
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            // Opened anew for each connection; when that fails, the client sees the connection
            // close without a greeting.
            int image = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (image >= 0) serve(fd, image, fault, at);
            if (image >= 0) ::close(image);
            ::close(fd);
        }
    }
    ::close(listener);
}

// The child loops for ever, so it is killed, then waited for so that no zombie stays behind.
HostileNbd::~HostileNbd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(socket_.c_str());
}

}   // namespace test
