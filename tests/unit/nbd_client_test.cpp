// SPDX-License-Identifier: MIT
// The NBD client against two servers no one here wrote (nbdkit, qemu-nbd)
// and against a scripted one that sends whatever the test chooses: what a
// server breaks ends the request or the connection with a clear line,
// never the program.
#include "pc/disk/nbd_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pc_constants.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using pc::NbdClient;
using test::TempDir;

std::unique_ptr<NbdClient> connect_uri(const std::string& uri, std::string& error,
                                       pc::NbdLimits limits = {}) {
    auto address = pc::parse_nbd_uri(uri, error);
    if (!address) return nullptr;
    return NbdClient::connect(*address, error, limits);
}

// --- against nbdkit and qemu-nbd -------------------------------------------

class NbdServers : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NBD_TOOLS(); }
    // nbdkit with these arguments, and a client of it; null on failure.
    std::unique_ptr<NbdClient> serve(const std::vector<std::string>& args, pc::NbdLimits limits = {}) {
        server =
            std::make_unique<test::Nbdkit>(dir.file("nbdkit" + std::to_string(++servers) + ".sock"), args);
        std::string error;
        auto client = connect_uri(server->uri(), error, limits);
        EXPECT_TRUE(client) << error;
        return client;
    }

    TempDir dir;
    std::unique_ptr<test::Nbdkit> server;
    int servers = 0;
};

TEST_F(NbdServers, NbdkitMemoryWritesReadsAndFlushes) {
    auto client = serve({"memory", "4M"});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->size(), 4u << 20);
    EXPECT_FALSE(client->read_only());
    EXPECT_TRUE(client->can_flush());

    // Unaligned on purpose: neither end on a sector.
    auto data = test::pattern(100'000, 1);
    ASSERT_EQ(client->write(12'345, data.data(), data.size()), BIOS_OK) << *client->last_error();
    ASSERT_EQ(client->flush(), BIOS_OK);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(client->read(12'345, back.data(), back.size()), BIOS_OK);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(client->last_error());
}

TEST_F(NbdServers, ReadsPastTheEndFailWithoutTouchingTheConnection) {
    auto client = serve({"memory", "1M"});
    ASSERT_TRUE(client);
    uint8_t buffer[1024];
    EXPECT_EQ(client->read((1u << 20) - 512, buffer, 1024), BIOS_BAD_SECTOR);
    EXPECT_NE(client->last_error()->find("beyond"), std::string::npos);
    EXPECT_EQ(client->write(UINT64_MAX - 10, buffer, 100), BIOS_WRITE_FAULT);
    EXPECT_EQ(client->read((1u << 20) - 512, buffer, 512), BIOS_OK);
}

// Sequential track reads go through the read-ahead; what they return must be
// what was written, including after a write into the part already fetched.
TEST_F(NbdServers, TrackReadsThroughReadAheadSeeEveryWrite) {
    auto image = test::pattern(3u << 20, 7);
    test::write_bytes(dir.file("disk.raw"), image);
    pc::NbdLimits limits;
    limits.read_ahead_piece = 256 * 1024;
    limits.read_ahead_depth = 3;
    auto client = serve({"file", dir.file("disk.raw")}, limits);
    ASSERT_TRUE(client);

    constexpr size_t track = 63 * 512;
    std::vector<uint8_t> buffer(track);
    uint64_t offset = 0;
    for (int i = 0; i < 10; ++i, offset += track) {
        ASSERT_EQ(client->read(offset, buffer.data(), track), BIOS_OK);
        ASSERT_EQ(0, std::memcmp(buffer.data(), image.data() + offset, track)) << "track " << i;
    }
    // Ahead of the reader, inside what has been fetched already.
    auto patch = test::pattern(4096, 9);
    ASSERT_EQ(client->write(offset + 1000, patch.data(), patch.size()), BIOS_OK);
    std::copy(patch.begin(), patch.end(), image.begin() + long(offset + 1000));
    for (; offset + track <= image.size(); offset += track) {
        ASSERT_EQ(client->read(offset, buffer.data(), track), BIOS_OK);
        ASSERT_EQ(0, std::memcmp(buffer.data(), image.data() + offset, track)) << "at " << offset;
    }
    // And a jump back, away from the window.
    ASSERT_EQ(client->read(512, buffer.data(), 512), BIOS_OK);
    EXPECT_EQ(0, std::memcmp(buffer.data(), image.data() + 512, 512));
}

TEST_F(NbdServers, ReadOnlyExportRefusesWritesAsWriteProtected) {
    auto client = serve({"-r", "memory", "1M"});
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->read_only());
    uint8_t sector[512] = {1};
    EXPECT_EQ(client->write(0, sector, sizeof sector), BIOS_WRITE_PROTECTED);
    EXPECT_NE(client->last_error()->find("read-only"), std::string::npos);
    EXPECT_EQ(client->read(0, sector, sizeof sector), BIOS_OK);
}

// A server that enforces a 4 KiB block and 64 KiB requests: sector-sized,
// unaligned transfers must be widened, large ones split.
TEST_F(NbdServers, BlockSizeConstraintsAreObeyed) {
    auto client =
        serve({"--filter=blocksize-policy", "memory", "1M", "blocksize-minimum=4096",
               "blocksize-preferred=4096", "blocksize-maximum=65536", "blocksize-error-policy=error"});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->min_block(), 4096u);
    EXPECT_EQ(client->max_request(), 65536u);
    auto data = test::pattern(200'000, 3);
    ASSERT_EQ(client->write(512 * 3, data.data(), data.size()), BIOS_OK) << *client->last_error();
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(client->read(512 * 3, back.data(), back.size()), BIOS_OK) << *client->last_error();
    EXPECT_EQ(back, data);
    uint8_t sector[512];
    ASSERT_EQ(client->read(512 * 3, sector, 512), BIOS_OK);
    EXPECT_EQ(0, std::memcmp(sector, data.data(), 512));
}

// An error reply fails that request only. nbdkit's error filter injects
// EIO while its trigger file exists.
TEST_F(NbdServers, ServerErrorFailsOneRequestAndTheConnectionStays) {
    std::string trigger = dir.file("fail");
    auto client = serve({"--filter=error", "memory", "4M", "error-pread=EIO", "error-pread-rate=100%",
                         "error-pwrite=ENOSPC", "error-pwrite-rate=100%", "error-file=" + trigger});
    ASSERT_TRUE(client);
    test::write_bytes(trigger, {});
    std::vector<uint8_t> track(63 * 512);
    EXPECT_EQ(client->read(0, track.data(), track.size()), BIOS_BAD_SECTOR);
    EXPECT_NE(client->last_error()->find("input/output error"), std::string::npos) << *client->last_error();
    EXPECT_EQ(client->read(track.size(), track.data(), track.size()), BIOS_BAD_SECTOR);
    EXPECT_EQ(client->write(0, track.data(), 512), BIOS_WRITE_FAULT);
    EXPECT_NE(client->last_error()->find("no space"), std::string::npos);
    ::unlink(trigger.c_str());
    EXPECT_EQ(client->read(2 * track.size(), track.data(), track.size()), BIOS_OK);
    EXPECT_TRUE(client->connected());
}

TEST_F(NbdServers, QemuNbdExportNames) {
    test::run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", dir.file("d.qcow2"), "2M"});
    std::string socket = dir.file("q.sock");
    test::ReadyServer qemu_nbd({"qemu-nbd", "-t", "-k", socket, "-x", "disk one", "--pid-file",
                                dir.file("q.pid"), "-f", "qcow2", dir.file("d.qcow2")},
                               dir.file("q.pid"));
    std::string error;
    auto client = connect_uri("nbd+unix:///disk%20one?socket=" + socket, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->size(), 2u << 20);
    client.reset();

    EXPECT_FALSE(connect_uri("nbd+unix:///other?socket=" + socket, error));
    EXPECT_NE(error.find("export 'other' refused: no such export"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST_F(NbdServers, TcpLoopback) {
    // A free port: bound, read back, released for nbdkit.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    ::close(probe);

    test::ReadyServer tcp({"nbdkit", "-f", "--exit-with-parent", "-i", "127.0.0.1", "-p", port, "-P",
                           dir.file("pid"), "pattern", "1M"},
                          dir.file("pid"));
    std::string error;
    auto client = connect_uri("nbd://127.0.0.1:" + port + "/", error);
    ASSERT_TRUE(client) << error;
    // The pattern plugin stores each 8-byte offset big-endian at that offset.
    uint8_t bytes[16];
    ASSERT_EQ(client->read(4096, bytes, sizeof bytes), BIOS_OK);
    EXPECT_EQ(bytes[6], 0x10);
    EXPECT_EQ(bytes[14], 0x10);
    EXPECT_EQ(bytes[15], 0x08);
    client.reset();

    // A name goes to the host's name service; localhost may give ::1 first,
    // where nothing listens, and the next address is tried.
    client = connect_uri("nbd://localhost:" + port + "/", error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->size(), 1u << 20);
    EXPECT_FALSE(connect_uri("nbd://no-such-host.invalid:" + port + "/", error));
    EXPECT_EQ(error, "cannot find no-such-host.invalid port " + port + ": no such host");
}

// What nbdcopy, libnbd's own client, puts on the server is what we read.
TEST_F(NbdServers, AgreesWithNbdcopy) {
    auto data = test::pattern(2u << 20, 11);
    test::write_bytes(dir.file("src.raw"), data);
    auto client = serve({"memory", "2M"});
    ASSERT_TRUE(client);
    test::run_tool_ok({"nbdcopy", dir.file("src.raw"), server->uri()});
    std::vector<uint8_t> back(data.size());
    for (size_t at = 0; at < back.size(); at += 32256)
        ASSERT_EQ(client->read(at, back.data() + at, std::min<size_t>(32256, back.size() - at)), BIOS_OK);
    EXPECT_EQ(back, data);
}

// What we learn in the handshake is what libnbd's nbdinfo learns.
TEST_F(NbdServers, HandshakeAgreesWithNbdinfo) {
    const std::vector<std::vector<std::string>> setups = {
        {"memory", "3M"},
        {"-r", "memory", "1M"},
        {"--filter=blocksize-policy", "memory", "1M", "blocksize-minimum=4096", "blocksize-preferred=4096",
         "blocksize-maximum=65536"},
        {"pattern", "5M"},
    };
    for (const auto& args : setups) {
        auto client = serve(args);
        ASSERT_TRUE(client);
        std::string json = test::run_tool_ok({"nbdinfo", "--json", server->uri()});
        auto field = [&json](const std::string& name) {
            size_t at = json.find("\"" + name + "\": ");
            if (at == std::string::npos) return std::string("absent");
            at += name.size() + 4;
            return json.substr(at, json.find_first_of(",\n", at) - at);
        };
        SCOPED_TRACE(args.back());
        EXPECT_EQ(std::to_string(client->size()), field("export-size"));
        EXPECT_EQ(client->read_only() ? "true" : "false", field("is_read_only"));
        EXPECT_EQ(client->can_flush() ? "true" : "false", field("can_flush"));
        if (field("block_size_minimum") != "absent") {
            EXPECT_EQ(std::to_string(client->min_block()), field("block_size_minimum"));
        }
    }
}

TEST_F(NbdServers, UnreachableServerIsOneLine) {
    std::string error;
    EXPECT_FALSE(connect_uri("nbd+unix:///?socket=" + dir.file("none.sock"), error));
    EXPECT_EQ(error, "cannot connect to '" + dir.file("none.sock") + "': No such file or directory");
}

// A disk over NBD: every write is flushed before it reports success, as
// nbdkit's log of the requests shows.
TEST_F(NbdServers, DiskWritesAreFlushedBeforeTheyReturn) {
    server = std::make_unique<test::Nbdkit>(
        dir.file("nbdkit.sock"), std::vector<std::string>{"--filter=log", "memory", "1M",
                                                          "logfile=" + dir.file("log"), "logappend=true"});
    std::string error;
    auto disk = pc::NbdDisk::open(server->uri(), error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(disk->size(), 1u << 20);
    EXPECT_FALSE(disk->format_geometry());
    auto data = test::pattern(1024, 4);
    ASSERT_EQ(disk->write(4096, data.data(), data.size()), BIOS_OK);
    ASSERT_EQ(disk->write(0, data.data(), 512), BIOS_OK);
    // "connection=1 Write id=1 ..." as a request starts, "...Write id=1
    // return=0" as it ends.
    std::ifstream log(dir.file("log"));
    std::vector<std::string> requests;
    for (std::string line; std::getline(log, line);)
        for (const char* kind : {" Write ", " Flush "})
            if (line.find(kind) != std::string::npos) requests.push_back(kind);
    EXPECT_EQ(requests, (std::vector<std::string>{" Write ", " Flush ", " Write ", " Flush "}));
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(disk->read(4096, back.data(), back.size()), BIOS_OK);
    EXPECT_EQ(back, data);
}

// --- a scripted server: every byte chosen by the test ----------------------

void put(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += char(uint8_t(v >> (8 * i)));
}
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

std::string greeting(uint16_t flags = 3) {
    std::string s = "NBDMAGICIHAVEOPT";
    put(s, flags, 2);
    return s;
}
std::string option_reply(uint32_t type, const std::string& data, uint32_t option = 7) {
    std::string s;
    put(s, 0x3e889045565a9, 8);
    put(s, option, 4);
    put(s, type, 4);
    put(s, data.size(), 4);
    return s + data;
}
std::string export_info(uint64_t size, uint16_t flags = 1 | 4) {
    std::string d;
    put(d, 0, 2);
    put(d, size, 8);
    put(d, flags, 2);
    return option_reply(3, d);
}
std::string go_ok(uint64_t size = 1 << 20) { return greeting() + export_info(size) + option_reply(1, ""); }

struct Request {
    uint16_t type;
    uint64_t cookie, offset;
    uint32_t length;
};
std::string simple_reply(uint64_t cookie, uint32_t error = 0, const std::string& data = "") {
    std::string s;
    put(s, 0x67446698, 4);
    put(s, error, 4);
    put(s, cookie, 8);
    return s + data;
}

// Sends `handshake` once the client has spoken its flags and first option,
// then answers each request with what `respond` returns (maybe nothing yet);
// nullopt closes the connection.
class ScriptedServer {
public:
    using Respond = std::function<std::optional<std::string>(const Request&, int index)>;
    ScriptedServer(std::string handshake, Respond respond = {}, bool hang_up = false) : hang_up_(hang_up) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        client_end_ = pc::UniqueFd(fds[0]);
        server_ = pc::UniqueFd(fds[1]);
        thread_ = std::thread([this, handshake = std::move(handshake), respond = std::move(respond)] {
            run(handshake, respond);
        });
    }
    ~ScriptedServer() {
        if (client_end_) client_end_.reset();
        ::shutdown(server_.get(), SHUT_RDWR);
        thread_.join();
    }
    pc::UniqueFd take() { return std::move(client_end_); }

private:
    bool read_exact(void* p, size_t n) {
        auto* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = ::read(server_.get(), b, n);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    void send(const std::string& s) {
        if (!s.empty() && ::send(server_.get(), s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }
    void run(const std::string& handshake, const Respond& respond) {
        converse(handshake, respond);
        ::shutdown(server_.get(), SHUT_RDWR);
    }
    void converse(const std::string& handshake, const Respond& respond) {
        // The greeting goes first; the rest once the client has asked.
        size_t greeting_size = std::min<size_t>(18, handshake.size());
        send(handshake.substr(0, greeting_size));
        if (hang_up_ && greeting_size < 18) return;
        uint8_t head[16];
        if (!read_exact(head, 4)) return;
        if (handshake.size() > greeting_size) {
            if (!read_exact(head, 16)) return;
            std::vector<uint8_t> data(get(head + 12, 4));
            if (!read_exact(data.data(), data.size())) return;
            send(handshake.substr(greeting_size));
        }
        if (hang_up_) return;
        for (int index = 0; respond; ++index) {
            uint8_t r[28];
            if (!read_exact(r, 28)) return;
            Request request{uint16_t(get(r + 6, 2)), get(r + 8, 8), get(r + 16, 8), uint32_t(get(r + 24, 4))};
            if (request.type == 1) {
                std::vector<uint8_t> payload(request.length);
                if (!read_exact(payload.data(), payload.size())) return;
            }
            if (request.type == 2) return;
            auto answer = respond(request, index);
            if (!answer) return;
            send(*answer);
        }
        uint8_t drain[4096];
        while (::read(server_.get(), drain, sizeof drain) > 0) {
        }
    }

    bool hang_up_;
    pc::UniqueFd client_end_, server_;
    std::thread thread_;
};

pc::NbdLimits quick() {
    pc::NbdLimits limits;
    limits.timeout = std::chrono::milliseconds(300);
    return limits;
}

struct HandshakeCase {
    const char* what;
    std::string bytes;
    const char* expected;   // in the error; nullptr: the handshake succeeds
    bool hang_up = false;   // the server closes once it has said all that
};

class HostileHandshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HostileHandshake, EndsWithOneClearLine) {
    const auto& c = GetParam();
    ScriptedServer server(c.bytes, {}, c.hang_up);
    std::string error;
    auto client = NbdClient::handshake(server.take(), "disk", error, quick());
    if (!c.expected) {
        EXPECT_TRUE(client) << error;
        return;
    }
    ASSERT_FALSE(client);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

std::string block_size_info(uint32_t minimum, uint32_t preferred, uint32_t maximum) {
    std::string d;
    put(d, 3, 2);
    put(d, minimum, 4);
    put(d, preferred, 4);
    put(d, maximum, 4);
    return option_reply(3, d);
}

std::string old_style() {
    std::string s = "NBDMAGIC";
    put(s, 0x00420281861253, 8);
    return s + std::string(136, '\0');
}

std::string export_name_reply(uint64_t size) {
    std::string s;
    put(s, size, 8);
    put(s, 1, 2);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHandshake,
    testing::Values(
        HandshakeCase{"good", go_ok(), nullptr},
        HandshakeCase{"not nbd", std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), "not an NBD server"},
        HandshakeCase{"old style", old_style(), "old-style"},
        HandshakeCase{"closes in the greeting", std::string("NBDMAG"), "closed the connection", true},
        HandshakeCase{"silent after greeting", greeting(), "no answer from the server in time"},
        HandshakeCase{"bad reply magic", greeting() + std::string(20, 'x'), "bad option reply magic"},
        HandshakeCase{"reply to another option", greeting() + option_reply(1, "", 5), "reply to option 5"},
        HandshakeCase{"huge reply length",
                      greeting() + option_reply(3, "").substr(0, 16) + "\xff\xff\xff\xf0",
                      "option reply of 4294967280 bytes"},
        HandshakeCase{"short export info", greeting() + option_reply(3, std::string("\0\0abcdefghi", 11)),
                      "export information of 11 bytes"},
        HandshakeCase{"ack without size", greeting() + option_reply(1, ""), "without its size"},
        HandshakeCase{"ack with payload", greeting() + export_info(512) + option_reply(1, "x"),
                      "acknowledgement with a payload"},
        HandshakeCase{"size beyond int64", greeting() + export_info(UINT64_MAX) + option_reply(1, ""),
                      "too large"},
        HandshakeCase{"odd minimum block",
                      greeting() + block_size_info(3, 4096, 65536) + export_info(512) + option_reply(1, ""),
                      "minimum block size 3"},
        HandshakeCase{"maximum below minimum",
                      greeting() + block_size_info(4096, 4096, 512) + export_info(8192) + option_reply(1, ""),
                      "below the minimum"},
        HandshakeCase{"unknown info is skipped",
                      greeting() + option_reply(3, std::string("\x12\x34zzzz", 6)) + export_info(512) +
                          option_reply(1, ""),
                      nullptr},
        HandshakeCase{"no such export", greeting() + option_reply(0x80000006, "nope\x01\n"),
                      "export 'disk' refused: no such export (server: nope?\?)"},
        HandshakeCase{"tls required", greeting() + option_reply(0x80000005, ""), "requires TLS"},
        HandshakeCase{"unknown reply type", greeting() + option_reply(2, std::string(8, '\0')),
                      "unexpected option reply type"},
        HandshakeCase{"endless info",
                      greeting() +
                          [] {
                              std::string s;
                              for (int i = 0; i < 70; ++i) s += export_info(512);
                              return s;
                          }(),
                      "more than 64 replies"},
        // A server without NBD_OPT_GO is asked the old way.
        HandshakeCase{"go unsupported", greeting() + option_reply(0x80000001, "") + export_name_reply(4096),
                      nullptr},
        HandshakeCase{"plain newstyle", greeting(0) + export_name_reply(4096) + std::string(124, '\0'),
                      nullptr},
        HandshakeCase{"export name refused by hang-up", greeting(0), "refused (the server hung up", true}),
    [](const testing::TestParamInfo<HandshakeCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

struct ReplyCase {
    const char* what;
    ScriptedServer::Respond respond;
    uint8_t first;         // status of the first read
    const char* message;   // in its last_error
    uint8_t second;        // status of the read after it
};

class HostileReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(HostileReplies, FailTheRequestAndSayWhy) {
    const auto& c = GetParam();
    ScriptedServer server(go_ok(), c.respond);
    std::string error;
    pc::NbdLimits limits = quick();
    limits.read_ahead_depth = 0;
    auto client = NbdClient::handshake(server.take(), "", error, limits);
    ASSERT_TRUE(client) << error;
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(client->read(0, buffer.data(), buffer.size()), c.first);
    ASSERT_TRUE(client->last_error());
    EXPECT_NE(client->last_error()->find(c.message), std::string::npos) << *client->last_error();
    EXPECT_EQ(client->read(4096, buffer.data(), buffer.size()), c.second);
}

std::string data_reply(const Request& r) { return simple_reply(r.cookie, 0, std::string(r.length, 'd')); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileReplies,
    testing::Values(
        ReplyCase{
            "wrong cookie",
            [](const Request& r, int) { return simple_reply(r.cookie + 1, 0, std::string(r.length, 0)); },
            BIOS_NOT_READY, "not waiting", BIOS_NOT_READY},
        ReplyCase{"structured",
                  [](const Request& r, int) {
                      std::string s;
                      put(s, 0x668e33ef, 4);
                      return s + std::string(16, '\0') + std::to_string(r.cookie);
                  },
                  BIOS_NOT_READY, "structured reply", BIOS_NOT_READY},
        ReplyCase{"bad magic", [](const Request&, int) { return std::string(16, 'z'); }, BIOS_NOT_READY,
                  "bad reply magic", BIOS_NOT_READY},
        ReplyCase{"closes mid-payload",
                  [](const Request& r, int) { return simple_reply(r.cookie, 0, std::string(100, 'd')); },
                  BIOS_NOT_READY, "no answer", BIOS_NOT_READY},
        ReplyCase{"hangs up", [](const Request&, int) -> std::optional<std::string> { return std::nullopt; },
                  BIOS_NOT_READY, "closed the connection", BIOS_NOT_READY},
        ReplyCase{"eio then data",
                  [](const Request& r, int i) { return i == 0 ? simple_reply(r.cookie, 5) : data_reply(r); },
                  BIOS_BAD_SECTOR, "input/output error", BIOS_OK},
        ReplyCase{
            "unknown errno",
            [](const Request& r, int i) { return i == 0 ? simple_reply(r.cookie, 9999) : data_reply(r); },
            BIOS_BAD_SECTOR, "error 9999", BIOS_OK},
        ReplyCase{"shutting down", [](const Request& r, int) { return simple_reply(r.cookie, 108); },
                  BIOS_NOT_READY, "shutting down", BIOS_NOT_READY}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Replies may come in any order; with the read-ahead several are out at once.
// This server answers whatever it holds, last first, whenever the client
// pauses.
TEST(NbdReplies, OutOfOrderRepliesLandInTheirOwnBuffers) {
    constexpr uint32_t piece = 64 * 1024;
    auto fill = [](uint64_t offset) { return char('a' + (offset / piece) % 26); };
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pc::UniqueFd mine(fds[0]), theirs(fds[1]);
    std::thread server([&, fd = theirs.get()] {
        auto read_exact = [fd](uint8_t* p, size_t n) {
            while (n) {
                ssize_t r = ::read(fd, p, n);
                if (r <= 0) return false;
                p += r;
                n -= size_t(r);
            }
            return true;
        };
        std::string hello = go_ok(8u << 20);
        uint8_t head[28];
        ::send(fd, hello.data(), 18, MSG_NOSIGNAL);
        if (!read_exact(head, 20)) return;
        std::vector<uint8_t> option(get(head + 16, 4));
        if (!read_exact(option.data(), option.size())) return;
        ::send(fd, hello.data() + 18, hello.size() - 18, MSG_NOSIGNAL);
        int most_held = 0;
        std::vector<Request> held;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) {
                std::string out;
                for (auto it = held.rbegin(); it != held.rend(); ++it) {
                    std::string data(it->length, 0);
                    for (size_t k = 0; k < data.size(); ++k) data[k] = fill(it->offset + k);
                    out += simple_reply(it->cookie, 0, data);
                }
                held.clear();
                if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                continue;
            }
            if (!read_exact(head, 28) || get(head + 6, 2) == 2) break;
            held.push_back(Request{uint16_t(get(head + 6, 2)), get(head + 8, 8), get(head + 16, 8),
                                   uint32_t(get(head + 24, 4))});
            most_held = std::max(most_held, int(held.size()));
        }
        EXPECT_GE(most_held, 2);
    });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{server};
    pc::NbdLimits limits = quick();
    limits.read_ahead_piece = piece;
    limits.read_ahead_depth = 4;
    std::string error;
    auto client = NbdClient::handshake(std::move(mine), "", error, limits);
    ASSERT_TRUE(client) << error;
    constexpr size_t track = 63 * 512;
    std::vector<uint8_t> buffer(track);
    for (uint64_t offset = 0; offset < 12 * piece; offset += track) {
        ASSERT_EQ(client->read(offset, buffer.data(), track), BIOS_OK) << *client->last_error();
        for (size_t i = 0; i < track; i += 511)
            ASSERT_EQ(buffer[i], uint8_t(fill(offset + i))) << "at " << offset + i;
    }
}

}   // namespace
