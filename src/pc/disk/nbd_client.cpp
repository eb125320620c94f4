// SPDX-License-Identifier: MIT
#include "pc/disk/nbd_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/pc_constants.h"

namespace pc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t NBD_MAGIC = 0x4e42444d41474943;      // "NBDMAGIC"
constexpr uint64_t OPTION_MAGIC = 0x49484156454f5054;   // "IHAVEOPT"
constexpr uint64_t OLDSTYLE_MAGIC = 0x00420281861253;
constexpr uint64_t OPTION_REPLY_MAGIC = 0x3e889045565a9;
constexpr uint32_t REQUEST_MAGIC = 0x25609513;
constexpr uint32_t SIMPLE_REPLY_MAGIC = 0x67446698;
constexpr uint32_t STRUCTURED_REPLY_MAGIC = 0x668e33ef;

constexpr uint16_t FLAG_FIXED_NEWSTYLE = 1 << 0;
constexpr uint16_t FLAG_NO_ZEROES = 1 << 1;

constexpr uint16_t FLAG_HAS_FLAGS = 1 << 0;
constexpr uint16_t FLAG_READ_ONLY = 1 << 1;
constexpr uint16_t FLAG_SEND_FLUSH = 1 << 2;

constexpr uint32_t OPT_EXPORT_NAME = 1;
constexpr uint32_t OPT_ABORT = 2;
constexpr uint32_t OPT_GO = 7;
constexpr uint32_t OPT_STRUCTURED_REPLY = 8;
constexpr uint32_t OPT_SET_META_CONTEXT = 10;

constexpr uint32_t REP_ACK = 1;
constexpr uint32_t REP_INFO = 3;
constexpr uint32_t REP_META_CONTEXT = 4;
constexpr uint32_t REP_FLAG_ERROR = 1u << 31;
constexpr uint32_t REP_ERR_UNSUP = REP_FLAG_ERROR | 1;

constexpr uint16_t INFO_EXPORT = 0;
constexpr uint16_t INFO_BLOCK_SIZE = 3;

constexpr uint16_t CMD_READ = 0;
constexpr uint16_t CMD_WRITE = 1;
constexpr uint16_t CMD_DISC = 2;
constexpr uint16_t CMD_FLUSH = 3;
constexpr uint16_t CMD_BLOCK_STATUS = 7;

// Structured replies: chunks, the last one flagged done.
constexpr uint16_t REPLY_FLAG_DONE = 1;
constexpr uint16_t REPLY_NONE = 0;
constexpr uint16_t REPLY_OFFSET_DATA = 1;
constexpr uint16_t REPLY_OFFSET_HOLE = 2;
constexpr uint16_t REPLY_BLOCK_STATUS = 5;
constexpr uint16_t REPLY_IS_ERROR = 1 << 15;
constexpr uint16_t REPLY_ERROR_OFFSET = REPLY_IS_ERROR | 2;
// The allocation of the export's blocks; an extent flagged zero reads as zeros.
constexpr char ALLOCATION_CONTEXT[] = "base:allocation";
constexpr uint32_t STATE_ZERO = 2;

constexpr uint32_t NBD_EPERM = 1;
constexpr uint32_t NBD_EIO = 5;
constexpr uint32_t NBD_ESHUTDOWN = 108;

// Names and messages longer than the protocol's own string limit are not
// names; option replies far beyond it are not replies.
constexpr size_t MAX_STRING = 4096;
constexpr uint32_t MAX_OPTION_REPLY = 64 * 1024;
constexpr int MAX_OPTION_REPLIES = 64;
// A chunk of a structured reply that is no read's data, and the number of
// chunks one read may come in: far beyond what a server sends.
constexpr uint32_t MAX_CHUNK = 1u << 20;
constexpr size_t MAX_CHUNKS = 4096;
// The extents of one block status answer that are kept.
constexpr size_t MAX_EXTENTS = 4096;
// What one block status request asks about.
constexpr uint32_t STATUS_SPAN = 1u << 30;
// off_t arithmetic on the server side and ours stays defined below this.
constexpr uint64_t MAX_EXPORT_SIZE = uint64_t(INT64_MAX);

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t get64(const uint8_t* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A server's text, made safe to put on one line of ours.
std::string printable(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && out.size() < 200; ++i)
        out += (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '?';
    return out;
}

std::string errno_text(uint32_t error) {
    switch (error) {
        case 1: return "operation not permitted";
        case 5: return "input/output error";
        case 12: return "out of memory";
        case 22: return "invalid argument";
        case 28: return "no space left";
        case 75: return "value too large";
        case 95: return "not supported";
        case 108: return "server shutting down";
        default: return "error " + std::to_string(error);
    }
}

std::string option_error_text(uint32_t type) {
    switch (type & ~REP_FLAG_ERROR) {
        case 1: return "not supported by the server";
        case 2: return "forbidden by the server's policy";
        case 3: return "invalid request";
        case 4: return "not supported on the server's platform";
        case 5: return "the server requires TLS, which this client does not speak";
        case 6: return "no such export";
        case 7: return "the server is shutting down";
        case 8: return "the server requires block size negotiation";
        case 9: return "request too big";
        default: return "error " + hex(type);
    }
}

// Waits until fd is ready for `events` or the deadline passes. False with a
// reason on time-out or a poll failure.
bool wait_ready(int fd, short events, Clock::time_point deadline, std::string& why) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            why = "no answer from the server in time";
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, int(std::min<long long>(left.count() + 1, INT_MAX)));
        if (n > 0) return true;   // errors and hang-ups surface in the transfer
        if (n < 0 && errno != EINTR) {
            why = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
}

// The socket blocks, with SO_RCVTIMEO and SO_SNDTIMEO set to the time-out:
// one call per reply instead of a poll and a call for each burst. A server
// trickling bytes is still cut off, at the deadline.
bool recv_exact(int fd, void* buffer, size_t bytes, Clock::time_point deadline, std::string& why) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        ssize_t n = ::recv(fd, p, bytes, MSG_WAITALL);
        if (n > 0) {
            p += n;
            bytes -= size_t(n);
            if (bytes > 0 && Clock::now() >= deadline) {
                why = "no answer from the server in time";
                return false;
            }
        } else if (n == 0 || errno == ECONNRESET) {
            why = "the server closed the connection";
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLIN, deadline, why)) return false;
        } else if (errno != EINTR) {
            why = std::string("receiving from the server: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Sends all of the pieces, in order.
bool send_all(int fd, iovec* pieces, int count, Clock::time_point deadline, std::string& why) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_ready(fd, POLLOUT, deadline, why)) return false;
                continue;
            }
            if (errno == EINTR) continue;
            why = std::string("sending to the server: ") + std::strerror(errno);
            return false;
        }
        size_t sent = size_t(n);
        while (count > 0 && sent >= pieces->iov_len) {
            sent -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + sent;
            pieces->iov_len -= sent;
        }
    }
    return true;
}

bool send_bytes(int fd, const void* data, size_t bytes, Clock::time_point deadline, std::string& why) {
    iovec piece{const_cast<void*>(data), bytes};
    return send_all(fd, &piece, 1, deadline, why);
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    long long ms = std::max<long long>(timeout.count(), 1);
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A connect that gives up at the deadline.
bool connect_within(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                    std::string& why) {
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) {
        why = std::strerror(errno);
        return false;
    }
    if (!wait_ready(fd, POLLOUT, deadline, why)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) {
        why = std::strerror(error);
        return false;
    }
    return true;
}

uint64_t align_down(uint64_t v, uint32_t block) { return v - v % block; }

}   // namespace

// --- the connection ----------------------------------------------------------

struct NbdClient::State {
    UniqueFd fd;
    NbdLimits limits;
    uint64_t size = 0;
    uint16_t flags = 0;
    uint32_t min_block = 1;
    uint32_t max_request = 32u << 20;
    uint64_t next_cookie = 1;
    std::optional<std::string> error;
    std::string lost;   // why the connection is gone; empty while it stands

    // Structured replies negotiated, and the id of the allocation context
    // when the server tells the allocation of its blocks.
    bool structured = false;
    std::optional<uint32_t> allocation;

    // Requests sent whose replies have not been read yet.
    struct Request {
        uint64_t cookie;
        uint16_t type;
        uint8_t* data;   // where a read's payload goes
        uint32_t length;
        uint64_t offset = 0;
        bool done = false;
        uint32_t error = 0;
        std::string said{};   // the server's words with an error chunk
        // A structured read's chunks so far, from the request's start:
        // [begin, end), in order, none overlapping.
        std::vector<std::pair<uint32_t, uint32_t>> chunks{};
        bool status_seen = false;   // a block status answer came
    };
    std::vector<Request> pending;
    std::string server_said;   // with the last error the server gave

    std::string words_of_server() const {
        return server_said.empty() ? "" : " (server: " + server_said + ")";
    }

    // The last block status answer: consecutive extents, each zeros or not.
    struct Extent {
        uint64_t start, end;
        bool zeros;
    };
    std::vector<Extent> extents;
    size_t extent_at = 0;   // where the last look ended

    // Read-ahead: consecutive pieces starting at window.front().offset,
    // reaching `ahead` bytes past the reader; it starts small once reads
    // have followed each other, and doubles with every piece the reader
    // passes, up to the limits.
    struct Piece {
        uint64_t offset;
        uint32_t length;
        uint64_t cookie;   // 0: known to read as zeros, never asked for
        std::unique_ptr<uint8_t[]> data;
    };
    std::deque<Piece> window;
    std::vector<std::unique_ptr<uint8_t[]>> spare;
    uint64_t next_sequential = UINT64_MAX;
    uint64_t run = 0;   // bytes read in a row, each read where the one before ended
    uint64_t ahead = 0;
    bool write_sent = false;   // some of the last write went out

    Clock::time_point deadline() const { return Clock::now() + limits.timeout; }

    // Handshake; a reason on failure.
    std::optional<std::string> negotiate(const std::string& name);
    struct ExportInfo {
        bool have_export = false;
        uint64_t size = 0;
        uint16_t flags = 0;
    };
    std::optional<std::string> send_option(uint32_t option, const std::vector<uint8_t>& data,
                                           Clock::time_point deadline);
    std::optional<std::string> option_reply(uint32_t option, uint32_t& type, std::vector<uint8_t>& data,
                                            Clock::time_point deadline);
    std::optional<std::string> ask_structured(const std::string& name, Clock::time_point deadline);
    std::optional<std::string> go_replies(const std::string& name, bool no_zeroes,
                                          Clock::time_point deadline);
    std::optional<std::string> take_info(const std::vector<uint8_t>& data, ExportInfo& info);
    std::optional<std::string> export_name_option(const std::string& name, bool no_zeroes,
                                                  Clock::time_point deadline);
    std::optional<std::string> accept_export(uint64_t export_size, uint16_t export_flags);
    void abort_options(Clock::time_point deadline);

    void lose(const std::string& why);
    bool send_request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, const void* payload);
    bool receive_reply();
    bool simple_reply(const uint8_t* head, Clock::time_point until);
    bool structured_chunk(const uint8_t* head, Clock::time_point until);
    bool content_chunk(Request& r, uint64_t offset, uint32_t bytes, const char* what);
    bool take_extents(Request& r, const uint8_t* payload, uint32_t length);
    Request* find(uint64_t cookie);
    // Sends one request and waits for its reply: false when the connection
    // failed, else the server's error value in `server_error`.
    bool transact(uint16_t type, uint64_t offset, uint32_t length, void* data, uint32_t& server_error);
    bool wait_done(uint64_t cookie, uint32_t& server_error);

    // Requests of whole blocks, split at the largest request; then any
    // bytes, partial blocks at the ends read first. A write's bytes are
    // only read, though the pointer is not const.
    uint8_t aligned(uint16_t type, uint64_t offset, uint8_t* buffer, uint64_t bytes);
    uint8_t partial(uint16_t type, uint64_t start, size_t skip, uint8_t* data, size_t bytes);
    uint8_t direct(uint16_t type, uint64_t offset, uint8_t* buffer, size_t bytes);
    bool read_ahead(uint64_t offset, uint8_t* buffer, size_t bytes, uint8_t& status);
    bool request_piece(uint64_t offset);
    void fill_window(uint64_t reader_end);
    void drop_window();
    uint8_t read_failure(uint32_t server_error, uint64_t offset, uint64_t bytes);
    uint8_t write_failure(uint32_t server_error, uint64_t offset, uint64_t bytes);

    // The bytes from `offset` on, up to `bytes`, that the last answer
    // knows to read as zeros.
    uint64_t zeros_known(uint64_t offset, uint64_t bytes);
    uint64_t data_known(uint64_t offset, uint64_t bytes);
    void ask_status(uint64_t offset);
};

namespace {

struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// An address as written: IPv4 or IPv6 numbers.
bool numeric_peer(const std::string& host, uint16_t port, Peer& peer) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        peer.length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        peer.length = sizeof *v6;
        return true;
    }
    return false;
}

extern "C" char** environ;

// The program is linked statically, and glibc's getaddrinfo would then
// load the name service modules of whatever glibc the host has. getent
// asks the host's own name service, as a dynamic program would.
bool named_peers(const std::string& host, uint16_t port, std::vector<Peer>& peers, std::string& why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    UniqueFd reading(out[0]), writing(out[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"getent", "ahosts", "--", host.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "getent", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    writing.reset();
    if (rc != 0) {
        why = std::string("cannot run getent: ") + std::strerror(rc);
        return false;
    }
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reading.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(chunk, size_t(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Each line: an address, a socket type, names; each address once a type.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos || line.find("STREAM", gap) == std::string::npos) continue;
        Peer peer;
        if (numeric_peer(line.substr(0, gap), port, peer)) peers.push_back(peer);
    }
    // getent exits 2 for a name it does not know; anything else is its failure.
    const bool answered = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
    if (peers.empty()) why = answered ? "no such host" : "getent failed";
    return !peers.empty();
}

}   // namespace

NbdClient::NbdClient() : state_(std::make_unique<State>()) {}

NbdClient::~NbdClient() { disconnect(); }

std::unique_ptr<NbdClient> NbdClient::connect(const NbdAddress& address, std::string& error,
                                              const NbdLimits& limits) {
    const auto deadline = Clock::now() + limits.timeout;
    if (!address.socket.empty()) {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        if (address.socket.size() >= sizeof where.sun_path) {
            error = "socket path '" + address.socket + "' is too long";
            return nullptr;
        }
        std::memcpy(where.sun_path, address.socket.data(), address.socket.size());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        std::string why;
        if (!fd)
            why = std::strerror(errno);
        else if (!connect_within(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where, deadline, why))
            fd.reset();
        if (!fd) {
            error = "cannot connect to '" + address.socket + "': " + why;
            return nullptr;
        }
        return handshake(std::move(fd), address.export_name, error, limits);
    }

    const std::string target = address.host + " port " + address.port;
    const uint16_t port = uint16_t(std::strtoul(address.port.c_str(), nullptr, 10));
    std::vector<Peer> peers(1);
    std::string why;
    if (!numeric_peer(address.host, port, peers[0])) {
        peers.clear();
        if (!named_peers(address.host, port, peers, why)) {
            error = "cannot find " + target + ": " + why;
            return nullptr;
        }
    }
    why = "no address";
    for (Peer& peer : peers) {
        UniqueFd fd(::socket(peer.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            why = std::strerror(errno);
            continue;
        }
        if (!connect_within(fd.get(), reinterpret_cast<sockaddr*>(&peer.address), peer.length, deadline, why))
            continue;
        // Every request waits for its reply: Nagle would hold each back.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return handshake(std::move(fd), address.export_name, error, limits);
    }
    error = "cannot connect to " + target + ": " + why;
    return nullptr;
}

std::unique_ptr<NbdClient> NbdClient::handshake(UniqueFd socket, const std::string& export_name,
                                                std::string& error, const NbdLimits& limits) {
    std::unique_ptr<NbdClient> client(new NbdClient());
    State& s = *client->state_;
    s.limits = limits;
    s.limits.max_request = std::max<uint32_t>(limits.max_request, 512);
    s.fd = std::move(socket);
    if (!s.fd || !set_timeouts(s.fd.get(), s.limits.timeout)) {
        error = "no usable socket";
        return nullptr;
    }
    if (export_name.size() > MAX_STRING) {
        error = "export name longer than 4096 bytes";
        return nullptr;
    }
    if (auto why = s.negotiate(export_name)) {
        error = "NBD handshake: " + *why;
        return nullptr;
    }
    return client;
}

std::optional<std::string> NbdClient::State::negotiate(const std::string& name) {
    const auto deadline = Clock::now() + limits.timeout;
    std::string why;
    uint8_t greeting[18];
    if (!recv_exact(fd.get(), greeting, 16, deadline, why)) return why;
    if (get64(greeting) != NBD_MAGIC) return "not an NBD server (greeting " + hex(get64(greeting)) + ")";
    if (get64(greeting + 8) == OLDSTYLE_MAGIC) return "the server speaks only the old-style handshake";
    if (get64(greeting + 8) != OPTION_MAGIC) return "unknown handshake " + hex(get64(greeting + 8));
    if (!recv_exact(fd.get(), greeting + 16, 2, deadline, why)) return why;
    uint16_t server_flags = get16(greeting + 16);
    bool fixed = server_flags & FLAG_FIXED_NEWSTYLE;
    bool no_zeroes = server_flags & FLAG_NO_ZEROES;
    uint8_t client_flags[4];
    put32(client_flags, (fixed ? FLAG_FIXED_NEWSTYLE : 0u) | (no_zeroes ? FLAG_NO_ZEROES : 0u));
    if (!send_bytes(fd.get(), client_flags, 4, deadline, why)) return why;
    // Only the fixed variant can answer an option with an error and go on.
    if (!fixed) return export_name_option(name, no_zeroes, deadline);
    if (auto wrong = ask_structured(name, deadline)) return wrong;

    std::vector<uint8_t> option(4 + name.size() + 4);
    put32(option.data(), uint32_t(name.size()));
    std::memcpy(option.data() + 4, name.data(), name.size());
    put16(option.data() + 4 + name.size(), 1);
    put16(option.data() + 6 + name.size(), INFO_BLOCK_SIZE);
    if (auto wrong = send_option(OPT_GO, option, deadline)) return wrong;

    return go_replies(name, no_zeroes, deadline);
}

std::optional<std::string> NbdClient::State::send_option(uint32_t option, const std::vector<uint8_t>& data,
                                                         Clock::time_point deadline) {
    std::vector<uint8_t> message(16 + data.size());
    put64(message.data(), OPTION_MAGIC);
    put32(message.data() + 8, option);
    put32(message.data() + 12, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), message.begin() + 16);
    std::string why;
    if (!send_bytes(fd.get(), message.data(), message.size(), deadline, why)) return why;
    return std::nullopt;
}

// One reply to `option`: its type and data.
std::optional<std::string> NbdClient::State::option_reply(uint32_t option, uint32_t& type,
                                                          std::vector<uint8_t>& data,
                                                          Clock::time_point deadline) {
    uint8_t head[20];
    std::string why;
    if (!recv_exact(fd.get(), head, sizeof head, deadline, why)) return why;
    if (get64(head) != OPTION_REPLY_MAGIC) return "bad option reply magic " + hex(get64(head));
    if (get32(head + 8) != option)
        return "reply to option " + std::to_string(get32(head + 8)) + ", which was not sent";
    type = get32(head + 12);
    const uint32_t length = get32(head + 16);
    if (length > MAX_OPTION_REPLY) return "option reply of " + std::to_string(length) + " bytes";
    data.resize(length);
    if (!recv_exact(fd.get(), data.data(), length, deadline, why)) return why;
    return std::nullopt;
}

// Structured replies, and with them the allocation of the export's blocks,
// so that what reads as zeros need not travel: a server that refuses
// either is read with what it has.
std::optional<std::string> NbdClient::State::ask_structured(const std::string& name,
                                                            Clock::time_point deadline) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (auto wrong = send_option(OPT_STRUCTURED_REPLY, {}, deadline)) return wrong;
    if (auto wrong = option_reply(OPT_STRUCTURED_REPLY, type, data, deadline)) return wrong;
    if (type & REP_FLAG_ERROR) return std::nullopt;
    if (type != REP_ACK || !data.empty()) return "unexpected reply to structured replies, type " + hex(type);
    structured = true;

    const size_t query = sizeof ALLOCATION_CONTEXT - 1;
    std::vector<uint8_t> option(4 + name.size() + 4 + 4 + query);
    put32(option.data(), uint32_t(name.size()));
    std::memcpy(option.data() + 4, name.data(), name.size());
    put32(option.data() + 4 + name.size(), 1);
    put32(option.data() + 8 + name.size(), uint32_t(query));
    std::memcpy(option.data() + 12 + name.size(), ALLOCATION_CONTEXT, query);
    if (auto wrong = send_option(OPT_SET_META_CONTEXT, option, deadline)) return wrong;
    for (int replies = 0; replies < MAX_OPTION_REPLIES; ++replies) {
        if (auto wrong = option_reply(OPT_SET_META_CONTEXT, type, data, deadline)) return wrong;
        if (type == REP_ACK) return std::nullopt;
        if (type & REP_FLAG_ERROR) {
            allocation.reset();
            return std::nullopt;
        }
        if (type != REP_META_CONTEXT || data.size() < 4)
            return "unexpected reply to the metadata contexts, type " + hex(type);
        if (data.size() == 4 + query && std::memcmp(data.data() + 4, ALLOCATION_CONTEXT, query) == 0)
            allocation = get32(data.data());
    }
    return "more than " + std::to_string(MAX_OPTION_REPLIES) + " replies to one option";
}

// The replies to NBD_OPT_GO: information, then the acknowledgement or an
// error.
std::optional<std::string> NbdClient::State::go_replies(const std::string& name, bool no_zeroes,
                                                        Clock::time_point deadline) {
    ExportInfo info;
    std::vector<uint8_t> data;
    for (int replies = 0; replies < MAX_OPTION_REPLIES; ++replies) {
        uint32_t type = 0;
        if (auto wrong = option_reply(OPT_GO, type, data, deadline)) return wrong;
        const uint32_t length = uint32_t(data.size());
        if (type == REP_ACK) {
            if (length != 0) return "acknowledgement with a payload";
            if (!info.have_export) return "export accepted without its size";
            return accept_export(info.size, info.flags);
        }
        if (type == REP_INFO) {
            if (auto wrong = take_info(data, info)) return wrong;
            continue;
        }
        if (type & REP_FLAG_ERROR) {
            // Old servers know no NBD_OPT_GO; they still know the old way.
            if (type == REP_ERR_UNSUP) return export_name_option(name, no_zeroes, deadline);
            abort_options(deadline);
            std::string line = "export '" + name + "' refused: " + option_error_text(type);
            if (length > 0) line += " (server: " + printable(data.data(), length) + ")";
            return line;
        }
        return "unexpected option reply type " + hex(type);
    }
    return "more than " + std::to_string(MAX_OPTION_REPLIES) + " replies to one option";
}

std::optional<std::string> NbdClient::State::take_info(const std::vector<uint8_t>& data, ExportInfo& info) {
    const size_t length = data.size();
    if (length < 2) return "information reply without a type";
    uint16_t type = get16(data.data());
    if (type == INFO_EXPORT) {
        if (length != 12) return "export information of " + std::to_string(length) + " bytes";
        info.size = get64(data.data() + 2);
        info.flags = get16(data.data() + 10);
        info.have_export = true;
    } else if (type == INFO_BLOCK_SIZE) {
        if (length != 14) return "block size information of " + std::to_string(length) + " bytes";
        uint32_t minimum = get32(data.data() + 2);
        uint32_t maximum = get32(data.data() + 10);
        if (!power_of_two(minimum) || minimum > 65536)
            return "minimum block size " + std::to_string(minimum) + " is not a power of two up to 64 KiB";
        if (maximum < minimum)
            return "maximum request " + std::to_string(maximum) + " below the minimum block";
        min_block = minimum;
        max_request = maximum;
    }
    return std::nullopt;   // other information is not needed
}

std::optional<std::string> NbdClient::State::export_name_option(const std::string& name, bool no_zeroes,
                                                                Clock::time_point deadline) {
    std::vector<uint8_t> option(16 + name.size());
    put64(option.data(), OPTION_MAGIC);
    put32(option.data() + 8, OPT_EXPORT_NAME);
    put32(option.data() + 12, uint32_t(name.size()));
    std::memcpy(option.data() + 16, name.data(), name.size());
    // This option has no error reply: a server refuses it by hanging up.
    std::string why;
    uint8_t reply[10 + 124];
    size_t length = no_zeroes ? 10 : sizeof reply;
    if (!send_bytes(fd.get(), option.data(), option.size(), deadline, why) ||
        !recv_exact(fd.get(), reply, length, deadline, why))
        return "export '" + name + "' refused (the server hung up: " + why + ")";
    return accept_export(get64(reply), get16(reply + 8));
}

std::optional<std::string> NbdClient::State::accept_export(uint64_t export_size, uint16_t export_flags) {
    if (export_size > MAX_EXPORT_SIZE) return "export size " + std::to_string(export_size) + " is too large";
    size = export_size;
    // Without its marker bit the flags mean nothing.
    flags = (export_flags & FLAG_HAS_FLAGS) ? export_flags : 0;
    max_request = std::min(max_request, limits.max_request);
    max_request = std::max<uint32_t>(uint32_t(align_down(max_request, min_block)), min_block);
    limits.read_ahead_piece = std::min(limits.read_ahead_piece, max_request);
    limits.read_ahead_piece = uint32_t(align_down(limits.read_ahead_piece, min_block));
    if (limits.read_ahead_piece == 0) limits.read_ahead_depth = 0;
    // One piece alone cannot be read while the next is on its way.
    if (limits.read_ahead_depth == 1) limits.read_ahead_depth = 2;
    return std::nullopt;
}

void NbdClient::State::abort_options(Clock::time_point deadline) {
    uint8_t option[16];
    put64(option, OPTION_MAGIC);
    put32(option + 8, OPT_ABORT);
    put32(option + 12, 0);
    std::string ignored;
    // The server's acknowledgement changes nothing: it is not waited for.
    send_bytes(fd.get(), option, sizeof option, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
               ignored);
}

void NbdClient::State::lose(const std::string& why) {
    if (lost.empty()) lost = why;
    fd.reset();
    pending.clear();
    window.clear();
    error = "NBD connection lost: " + lost;
}

bool NbdClient::State::send_request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length,
                                    const void* payload) {
    uint8_t head[28];
    put32(head, REQUEST_MAGIC);
    put16(head + 4, 0);
    put16(head + 6, type);
    put64(head + 8, cookie);
    put64(head + 16, offset);
    put32(head + 24, length);
    iovec pieces[2] = {{head, sizeof head}, {const_cast<void*>(payload), payload ? length : 0}};
    if (type == CMD_WRITE) write_sent = true;
    std::string why;
    if (!send_all(fd.get(), pieces, payload ? 2 : 1, deadline(), why)) {
        lose(why);
        return false;
    }
    return true;
}

NbdClient::State::Request* NbdClient::State::find(uint64_t cookie) {
    for (Request& r : pending)
        if (r.cookie == cookie) return &r;
    return nullptr;
}

bool NbdClient::State::receive_reply() {
    const auto until = deadline();
    uint8_t head[20];
    std::string why;
    if (!recv_exact(fd.get(), head, 16, until, why)) {
        lose(why);
        return false;
    }
    const uint32_t magic = get32(head);
    if (magic == SIMPLE_REPLY_MAGIC) return simple_reply(head, until);
    if (magic != STRUCTURED_REPLY_MAGIC) {
        lose("bad reply magic " + hex(magic));
        return false;
    }
    if (!structured) {
        lose("structured reply, though none was negotiated");
        return false;
    }
    if (!recv_exact(fd.get(), head + 16, 4, until, why)) {
        lose(why);
        return false;
    }
    return structured_chunk(head, until);
}

bool NbdClient::State::simple_reply(const uint8_t* head, Clock::time_point until) {
    const uint64_t cookie = get64(head + 8);
    Request* r = find(cookie);
    if (!r || r->done) {
        lose("reply to a request that is not waiting (cookie " + hex(cookie) + ")");
        return false;
    }
    r->error = get32(head + 4);
    // With structured replies a read's data comes only in chunks; an error
    // alone says nothing it could be mistaken for.
    if (structured && r->type == CMD_READ && r->error == 0) {
        lose("a simple reply to a read, though structured replies were negotiated");
        return false;
    }
    std::string why;
    if (r->type == CMD_READ && r->error == 0 && !recv_exact(fd.get(), r->data, r->length, until, why)) {
        lose(why);
        return false;
    }
    r->done = true;
    return true;
}

// One chunk of a structured reply, whichever request's it is: each is
// checked against the request it answers before a byte of it is believed.
bool NbdClient::State::structured_chunk(const uint8_t* head, Clock::time_point until) {
    const uint16_t chunk_flags = get16(head + 4), type = get16(head + 6);
    const uint64_t cookie = get64(head + 8);
    const uint32_t length = get32(head + 16);
    Request* r = find(cookie);
    if (!r || r->done) {
        lose("reply to a request that is not waiting (cookie " + hex(cookie) + ")");
        return false;
    }
    std::string why;
    auto refuse = [&](const std::string& what) {
        lose(what + " in a structured reply");
        return false;
    };
    if (type == REPLY_OFFSET_DATA) {
        if (r->type != CMD_READ || length < 9 || length - 8 > r->length)
            return refuse("a data chunk that fits no read");
        uint8_t at[8];
        if (!recv_exact(fd.get(), at, 8, until, why)) {
            lose(why);
            return false;
        }
        const uint64_t offset = get64(at);
        if (!content_chunk(*r, offset, length - 8, "data")) return false;
        if (!recv_exact(fd.get(), r->data + (offset - r->offset), length - 8, until, why)) {
            lose(why);
            return false;
        }
    } else {
        if (length > MAX_CHUNK) return refuse("a chunk of " + std::to_string(length) + " bytes");
        std::vector<uint8_t> payload(length);
        if (!recv_exact(fd.get(), payload.data(), length, until, why)) {
            lose(why);
            return false;
        }
        if (type == REPLY_NONE) {
            if (length != 0 || !(chunk_flags & REPLY_FLAG_DONE))
                return refuse("a final chunk that is not final");
        } else if (type == REPLY_OFFSET_HOLE) {
            if (r->type != CMD_READ || length != 12) return refuse("a hole that fits no read");
            const uint64_t offset = get64(payload.data());
            const uint32_t bytes = get32(payload.data() + 8);
            if (!content_chunk(*r, offset, bytes, "hole")) return false;
            std::memset(r->data + (offset - r->offset), 0, bytes);
        } else if (type == REPLY_BLOCK_STATUS) {
            if (r->type != CMD_BLOCK_STATUS || !take_extents(*r, payload.data(), length))
                return refuse("a block status that answers no question asked");
        } else if (type & REPLY_IS_ERROR) {
            // Any error chunk begins with the error and its words.
            const uint32_t minimum = type == REPLY_ERROR_OFFSET ? 14 : 6;
            if (length < minimum || get16(payload.data() + 4) > length - minimum)
                return refuse("an error chunk whose words do not fit it");
            r->error = get32(payload.data());
            if (r->error == 0) r->error = NBD_EIO;
            r->said = printable(payload.data() + 6, get16(payload.data() + 4));
        } else {
            return refuse("a chunk of unknown type " + std::to_string(type));
        }
    }
    if (!(chunk_flags & REPLY_FLAG_DONE)) return true;
    if (r->error == 0) {
        uint64_t covered = 0;
        for (const auto& c : r->chunks) covered += c.second - c.first;
        if (r->type == CMD_READ && covered != r->length) return refuse("a read not whole");
        if (r->type == CMD_BLOCK_STATUS && !r->status_seen) return refuse("no block status");
    }
    r->done = true;
    return true;
}

// A piece of a read's data: inside the read, overlapping none before it.
bool NbdClient::State::content_chunk(Request& r, uint64_t offset, uint32_t bytes, const char* what) {
    if (bytes == 0 || bytes > r.length || offset < r.offset || offset - r.offset > r.length - bytes) {
        lose(std::string("a ") + what + " chunk outside its read in a structured reply");
        return false;
    }
    const uint32_t begin = uint32_t(offset - r.offset), end = begin + bytes;
    auto after = std::upper_bound(r.chunks.begin(), r.chunks.end(), std::make_pair(begin, UINT32_MAX));
    if ((after != r.chunks.end() && after->first < end) ||
        (after != r.chunks.begin() && (after - 1)->second > begin)) {
        lose(std::string("a ") + what + " chunk over another in a structured reply");
        return false;
    }
    if (r.chunks.size() >= MAX_CHUNKS) {
        lose("a read in more than " + std::to_string(MAX_CHUNKS) + " chunks");
        return false;
    }
    r.chunks.insert(after, {begin, end});
    return true;
}

// The allocation context's extents from the request's offset on; what
// reaches past the question is not believed.
bool NbdClient::State::take_extents(Request& r, const uint8_t* payload, uint32_t length) {
    if (r.status_seen || length < 12 || (length - 4) % 8 != 0 || !allocation || get32(payload) != *allocation)
        return false;
    r.status_seen = true;
    extents.clear();
    extent_at = 0;
    uint64_t at = r.offset;
    const uint64_t end = r.offset + r.length;
    for (uint32_t i = 4; i < length && at < end && extents.size() < MAX_EXTENTS; i += 8) {
        const uint32_t bytes = get32(payload + i);
        if (bytes == 0) return false;
        const uint64_t to = std::min<uint64_t>(end, at + bytes);
        const bool zeros = get32(payload + i + 4) & STATE_ZERO;
        if (!extents.empty() && extents.back().zeros == zeros)
            extents.back().end = to;
        else
            extents.push_back(Extent{at, to, zeros});
        at = to;
    }
    return true;
}

bool NbdClient::State::wait_done(uint64_t cookie, uint32_t& server_error) {
    for (;;) {
        Request* r = find(cookie);
        if (!r) return false;   // lost meanwhile
        if (r->done) {
            server_error = r->error;
            server_said = std::move(r->said);
            pending.erase(pending.begin() + (r - pending.data()));
            return true;
        }
        if (!receive_reply()) return false;
    }
}

bool NbdClient::State::transact(uint16_t type, uint64_t offset, uint32_t length, void* data,
                                uint32_t& server_error) {
    if (!fd) return false;
    uint64_t cookie = next_cookie++;
    pending.push_back(Request{cookie, type, static_cast<uint8_t*>(data), length, offset});
    const void* payload = type == CMD_WRITE ? data : nullptr;
    if (!send_request(type, cookie, offset, length, payload)) return false;
    if (!wait_done(cookie, server_error)) return false;
    if (server_error == NBD_ESHUTDOWN) {
        // The server asks for a clean goodbye, and no further requests.
        send_request(CMD_DISC, next_cookie++, 0, 0, nullptr);
        lose("the server is shutting down");
        return false;
    }
    return true;
}

uint8_t NbdClient::State::read_failure(uint32_t server_error, uint64_t offset, uint64_t bytes) {
    error = "NBD read of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
            " failed: " + errno_text(server_error) + words_of_server();
    return BIOS_BAD_SECTOR;
}

uint8_t NbdClient::State::write_failure(uint32_t server_error, uint64_t offset, uint64_t bytes) {
    error = "NBD write of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
            " failed: " + errno_text(server_error) + words_of_server();
    // A server may be read-only in ways it never announced.
    return server_error == NBD_EPERM ? BIOS_WRITE_PROTECTED : BIOS_WRITE_FAULT;
}

uint8_t NbdClient::State::aligned(uint16_t type, uint64_t offset, uint8_t* buffer, uint64_t bytes) {
    while (bytes > 0) {
        uint32_t n = uint32_t(std::min<uint64_t>(bytes, max_request));
        uint32_t server_error = 0;
        if (!transact(type, offset, n, buffer, server_error)) return BIOS_NOT_READY;
        if (server_error)
            return type == CMD_READ ? read_failure(server_error, offset, n)
                                    : write_failure(server_error, offset, n);
        offset += n;
        buffer += n;
        bytes -= n;
    }
    return BIOS_OK;
}

// A partial block at either end of a transfer goes through a block of its
// own: read, and for a write patched and written back.
uint8_t NbdClient::State::partial(uint16_t type, uint64_t start, size_t skip, uint8_t* data, size_t bytes) {
    auto block = std::make_unique<uint8_t[]>(min_block);
    if (uint8_t status = aligned(CMD_READ, start, block.get(), min_block))
        return type == CMD_READ || status == BIOS_NOT_READY ? status : uint8_t(BIOS_WRITE_FAULT);
    if (type == CMD_READ) {
        std::memcpy(data, block.get() + skip, bytes);
        return BIOS_OK;
    }
    std::memcpy(block.get() + skip, data, bytes);
    return aligned(CMD_WRITE, start, block.get(), min_block);
}

uint8_t NbdClient::State::direct(uint16_t type, uint64_t offset, uint8_t* buffer, size_t bytes) {
    const uint64_t end = offset + bytes;
    if (offset % min_block) {
        uint64_t start = align_down(offset, min_block);
        size_t n = size_t(std::min<uint64_t>(end, start + min_block) - offset);
        if (uint8_t status = partial(type, start, size_t(offset - start), buffer, n)) return status;
        offset += n;
        buffer += n;
    }
    uint64_t middle_end = align_down(end, min_block);
    if (middle_end > offset) {
        if (uint8_t status = aligned(type, offset, buffer, middle_end - offset)) return status;
        buffer += middle_end - offset;
        offset = middle_end;
    }
    if (offset < end) return partial(type, offset, 0, buffer, size_t(end - offset));
    return BIOS_OK;
}

// A piece of `ahead / 2`, so that one is read while the next is on its
// way. What the last block status knows to read as zeros is a piece of its
// own that is not asked for.
bool NbdClient::State::request_piece(uint64_t offset) {
    const uint64_t wanted = std::max<uint64_t>(min_block, align_down(ahead / 2, min_block));
    uint64_t length =
        std::min({wanted, uint64_t(limits.read_ahead_piece), align_down(size, min_block) - offset});
    const uint64_t zeros = align_down(zeros_known(offset, length), min_block);
    const uint64_t data_before_zeros = align_down(data_known(offset, length), min_block);
    if (zeros > 0)
        length = zeros;
    else if (data_before_zeros > 0)
        length = data_before_zeros;
    std::unique_ptr<uint8_t[]> data;
    if (!spare.empty()) {
        data = std::move(spare.back());
        spare.pop_back();
    } else {
        data = std::make_unique_for_overwrite<uint8_t[]>(limits.read_ahead_piece);
    }
    if (zeros > 0) {
        std::memset(data.get(), 0, size_t(length));
        window.push_back(Piece{offset, uint32_t(length), 0, std::move(data)});
        return true;
    }
    uint64_t cookie = next_cookie++;
    pending.push_back(Request{cookie, CMD_READ, data.get(), uint32_t(length), offset});
    window.push_back(Piece{offset, uint32_t(length), cookie, std::move(data)});
    return send_request(CMD_READ, cookie, offset, uint32_t(length), nullptr);
}

// Pieces up to `ahead` bytes past the reader's end, at most the depth.
void NbdClient::State::fill_window(uint64_t reader_end) {
    const uint64_t reachable = align_down(size, min_block);
    uint64_t at =
        window.empty() ? align_down(reader_end, min_block) : window.back().offset + window.back().length;
    while (fd && at < reachable && window.size() < limits.read_ahead_depth &&
           (window.empty() || at < reader_end + ahead)) {
        if (!request_piece(at)) break;
        at += window.back().length;
    }
}

// Every reply still owed is read, so that the stream stays in step.
void NbdClient::State::drop_window() {
    while (!window.empty() && fd) {
        uint32_t ignored;
        if (find(window.front().cookie) && !wait_done(window.front().cookie, ignored)) break;
        spare.push_back(std::move(window.front().data));
        window.pop_front();
    }
    window.clear();
}

// Serves a read from the pieces fetched ahead; false when it cannot, and the
// caller reads directly instead.
bool NbdClient::State::read_ahead(uint64_t offset, uint8_t* buffer, size_t bytes, uint8_t& status) {
    const uint64_t end = offset + bytes;
    const uint64_t reachable = align_down(size, min_block);
    if (limits.read_ahead_depth == 0 || bytes > limits.read_ahead_piece || end > reachable) return false;
    bool covered = !window.empty() && window.front().offset <= offset &&
                   end <= window.back().offset + window.back().length;
    if (!covered) {
        if (run - bytes < limits.read_ahead_after) return false;
        drop_window();
        if (!fd) return false;
        // Twice what the reader takes, and no less than a request.
        ahead = std::min<uint64_t>(uint64_t(limits.read_ahead_piece) * limits.read_ahead_depth,
                                   std::max<uint64_t>(4 * bytes, 2 * uint64_t(min_block)));
        const uint64_t start = align_down(offset, min_block);
        while (fd && (window.empty() || window.back().offset + window.back().length < end) &&
               window.size() < limits.read_ahead_depth) {
            const uint64_t at = window.empty() ? start : window.back().offset + window.back().length;
            if (at >= reachable || !request_piece(at)) break;
        }
        if (!fd || window.empty() || end > window.back().offset + window.back().length) return false;
        fill_window(end);
    }
    for (Piece& piece : window) {
        if (piece.offset >= end) break;
        uint64_t piece_end = piece.offset + piece.length;
        if (piece_end <= offset) continue;
        if (find(piece.cookie)) {
            uint32_t server_error = 0;
            if (!wait_done(piece.cookie, server_error)) {
                status = BIOS_NOT_READY;
                return true;
            }
            // A bad sector elsewhere in the piece must not fail this read.
            if (server_error) {
                drop_window();
                return false;
            }
        }
        uint64_t from = std::max(offset, piece.offset), to = std::min(end, piece_end);
        std::memcpy(buffer + (from - offset), piece.data.get() + (from - piece.offset), size_t(to - from));
    }
    // Each piece the reader has passed makes room for one twice as long.
    const uint64_t most = uint64_t(limits.read_ahead_piece) * limits.read_ahead_depth;
    while (!window.empty() && window.front().offset + window.front().length <= end &&
           !find(window.front().cookie)) {
        spare.push_back(std::move(window.front().data));
        window.pop_front();
        ahead = std::min(most, 2 * ahead);
    }
    fill_window(end);
    status = fd ? BIOS_OK : BIOS_NOT_READY;
    return true;
}

uint64_t NbdClient::State::zeros_known(uint64_t offset, uint64_t bytes) {
    if (extents.empty() || offset < extents.front().start || offset >= extents.back().end) return 0;
    if (extent_at >= extents.size() || extents[extent_at].start > offset) extent_at = 0;
    while (extents[extent_at].end <= offset) ++extent_at;
    const Extent& e = extents[extent_at];
    return e.zeros ? std::min(bytes, e.end - offset) : 0;
}

// The bytes from `offset` on, up to `bytes`, before the last answer's
// next extent of zeros.
uint64_t NbdClient::State::data_known(uint64_t offset, uint64_t bytes) {
    if (zeros_known(offset, bytes) != 0 || extents.empty() || offset < extents.front().start) return bytes;
    for (size_t i = extent_at; i < extents.size() && extents[i].start < offset + bytes; ++i)
        if (extents[i].zeros) return extents[i].start - offset;
    return bytes;
}

// What the server says of the blocks from `offset` on; nothing is known
// after an error or a refusal.
void NbdClient::State::ask_status(uint64_t offset) {
    extents.clear();
    const uint64_t start = align_down(offset, min_block);
    const uint64_t length =
        std::min<uint64_t>(align_down(size, min_block) - start, align_down(STATUS_SPAN, min_block));
    if (length == 0) return;
    uint32_t server_error = 0;
    if (!transact(CMD_BLOCK_STATUS, start, uint32_t(length), nullptr, server_error) || server_error)
        extents.clear();
}

uint64_t NbdClient::size() const { return state_->size; }
bool NbdClient::read_only() const { return state_->flags & FLAG_READ_ONLY; }
bool NbdClient::can_flush() const { return state_->flags & FLAG_SEND_FLUSH; }
uint32_t NbdClient::min_block() const { return state_->min_block; }
uint32_t NbdClient::max_request() const { return state_->max_request; }
bool NbdClient::connected() const { return bool(state_->fd); }
const std::optional<std::string>& NbdClient::last_error() const { return state_->error; }

uint8_t NbdClient::read(uint64_t offset, void* buffer, size_t bytes) {
    State& s = *state_;
    s.error.reset();
    if (!s.fd) {
        s.error = "NBD connection lost: " + s.lost;
        return BIOS_NOT_READY;
    }
    if (offset > s.size || bytes > s.size - offset) {
        s.error = "NBD read of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
                  " is beyond the export's " + std::to_string(s.size) + " bytes";
        return BIOS_BAD_SECTOR;
    }
    if (bytes == 0) return BIOS_OK;
    auto* p = static_cast<uint8_t*>(buffer);
    s.run = offset == s.next_sequential ? s.run + bytes : bytes;
    uint8_t status;
    if (!s.read_ahead(offset, p, bytes, status)) {
        s.drop_window();
        status = s.fd ? s.direct(CMD_READ, offset, p, bytes) : uint8_t(BIOS_NOT_READY);
    }
    s.next_sequential = offset + bytes;
    if (status == BIOS_NOT_READY && !s.error) s.error = "NBD connection lost: " + s.lost;
    return status;
}

uint64_t NbdClient::known_zeros(uint64_t offset, uint64_t bytes) {
    State& s = *state_;
    if (!s.fd || !s.allocation || offset >= s.size) return 0;
    bytes = std::min(bytes, s.size - offset);
    uint64_t zeros = s.zeros_known(offset, bytes);
    if (zeros == 0 &&
        (s.extents.empty() || offset < s.extents.front().start || offset >= s.extents.back().end)) {
        s.ask_status(offset);
        zeros = s.zeros_known(offset, bytes);
    }
    // What is skipped for reading as zeros, the reads go on past.
    if (zeros == bytes && offset == s.next_sequential) {
        s.next_sequential = offset + bytes;
        s.run += bytes;
    }
    return zeros;
}

bool NbdClient::write_sent() const { return state_->write_sent; }

uint8_t NbdClient::write(uint64_t offset, const void* buffer, size_t bytes) {
    State& s = *state_;
    s.error.reset();
    s.write_sent = false;
    if (!s.fd) {
        s.error = "NBD connection lost: " + s.lost;
        return BIOS_NOT_READY;
    }
    if (read_only()) {
        s.error = "the NBD export is read-only";
        return BIOS_WRITE_PROTECTED;
    }
    if (offset > s.size || bytes > s.size - offset) {
        s.error = "NBD write of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
                  " is beyond the export's " + std::to_string(s.size) + " bytes";
        return BIOS_WRITE_FAULT;
    }
    // Whatever was fetched ahead, or known to read as zeros, may be what
    // this write replaces.
    s.drop_window();
    s.extents.clear();
    s.next_sequential = UINT64_MAX;
    if (bytes == 0) return BIOS_OK;
    if (!s.fd) return BIOS_NOT_READY;
    return s.direct(CMD_WRITE, offset, static_cast<uint8_t*>(const_cast<void*>(buffer)), bytes);
}

uint8_t NbdClient::flush() {
    State& s = *state_;
    s.error.reset();
    if (!s.fd) {
        s.error = "NBD connection lost: " + s.lost;
        return BIOS_NOT_READY;
    }
    if (!can_flush()) return BIOS_OK;
    s.drop_window();
    uint32_t server_error = 0;
    if (!s.transact(CMD_FLUSH, 0, 0, nullptr, server_error)) return BIOS_NOT_READY;
    if (server_error) {
        s.error = "NBD flush failed: " + errno_text(server_error);
        return BIOS_WRITE_FAULT;
    }
    return BIOS_OK;
}

void NbdClient::disconnect() {
    State& s = *state_;
    if (!s.fd) return;
    s.drop_window();
    if (s.fd) {
        // Bounded: a server that reads nothing more must not hold us here.
        s.limits.timeout = std::min(s.limits.timeout, std::chrono::milliseconds(2000));
        if (s.send_request(CMD_DISC, s.next_cookie++, 0, 0, nullptr)) ::shutdown(s.fd.get(), SHUT_WR);
    }
    s.fd.reset();
    s.pending.clear();
    if (s.lost.empty()) s.lost = "disconnected";
}

std::unique_ptr<NbdDisk> NbdDisk::open(const std::string& uri, std::string& error, const NbdLimits& limits) {
    std::string why;
    auto address = parse_nbd_uri(uri, why);
    std::unique_ptr<NbdClient> client;
    if (address) client = NbdClient::connect(*address, why, limits);
    if (!client) {
        error = "cannot open '" + uri + "': " + why;
        return nullptr;
    }
    return std::unique_ptr<NbdDisk>(new NbdDisk(std::move(client)));
}

uint8_t NbdDisk::read(uint64_t offset, void* buffer, size_t bytes) {
    refused_ = false;
    return client_->read(offset, buffer, bytes);
}

std::string NbdDisk::failure() const {
    if (refused_) return "the export offers no flush, so no write could be known to have reached its disk";
    return client_->last_error().value_or("");
}

uint8_t NbdDisk::write(uint64_t offset, const void* buffer, size_t bytes) {
    untouched_ = true;
    // A server that cannot flush cannot say when a write is on its disk:
    // such an export is written by no run that would then report it done.
    refused_ = !client_->can_flush() && !client_->read_only();
    if (refused_) return BIOS_WRITE_PROTECTED;
    uint8_t status = client_->write(offset, buffer, bytes);
    untouched_ = status != BIOS_OK && !client_->write_sent();
    if (status) return status;
    // DOS and the repair take a write as done when it returns.
    untouched_ = false;
    return client_->flush();
}

}   // namespace pc
