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
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pc_constants.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using pc::NbdClient;
using test::TempDir;

// Drives the NBD client first over real sockets, where connect_uri() parses an address and
// connects, and then over a socketpair, whose client end goes straight to NbdClient::handshake().
// Real servers are checked against known data, request logs and libnbd's tools. For the
// socketpair, small helpers build protocol messages as byte strings, and ScriptedServer plays them
// from its own thread in protocol order: greeting, options, export choice, requests. Tests then
// look at the BIOS status, the error line and whether a later read still works, which tells a
// failed request from a lost connection.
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
        // The counter gives each server its own socket name. The new server is built before the
        // assignment destroys the old one, so the two exist together for a moment and could not
        // share a path.
        server =
            std::make_unique<test::Nbdkit>(dir.file("nbdkit" + std::to_string(++servers) + ".sock"), args);
        std::string error;
        auto client = connect_uri(server->uri(), error, limits);
        // A function that returns a value cannot use ASSERT_, so the failure is recorded here and
        // the caller must still test the pointer.
        EXPECT_TRUE(client) << error;
        return client;
    }

    // Declared before the server, so it is destroyed after it and the socket's directory outlasts
    // the process using it.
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
    // The range starts 57 bytes into sector 24 and ends 217 bytes into sector 219, so both end
    // sectors are written in part.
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
    // Starts inside the 1 MiB disk and ends 512 bytes past it.
    EXPECT_EQ(client->read((1u << 20) - 512, buffer, 1024), BIOS_BAD_SECTOR);
    EXPECT_NE(client->last_error()->find("beyond"), std::string::npos);
    // In 64 bits this offset plus 100 wraps round to 89, so a check that merely added the two
    // would take the range for one inside the disk.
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

    // 63 sectors are 32256 bytes, which does not divide the 256 KiB piece, so tracks and pieces do
    // not share their boundaries.
    constexpr size_t track = 63 * 512;
    std::vector<uint8_t> buffer(track);
    uint64_t offset = 0;
    for (int i = 0; i < 10; ++i, offset += track) {
        ASSERT_EQ(client->read(offset, buffer.data(), track), BIOS_OK);
        ASSERT_EQ(0, std::memcmp(buffer.data(), image.data() + offset, track)) << "track " << i;
    }
    // Ahead of the reader, inside what has been fetched already.
    auto patch = test::pattern(4096, 9);
    // After ten tracks offset is 322560, so the patch covers 323560 to 327656, wholly within the
    // next track to be read. Data fetched before the write must not be returned for it.
    ASSERT_EQ(client->write(offset + 1000, patch.data(), patch.size()), BIOS_OK);
    // The expected image gets the same patch, since the loop below compares against it.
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
    // A read-only export has a status of its own, apart from the write fault that other failed
    // writes give.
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
    // Bytes 1536 to 201536 begin and end inside a 4096-byte block, so both end blocks have to be
    // read, changed and written back whole to keep their other bytes. Widened to 0 to 204800, the
    // range needs at least four requests of 65536 bytes.
    ASSERT_EQ(client->write(512 * 3, data.data(), data.size()), BIOS_OK) << *client->last_error();
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(client->read(512 * 3, back.data(), back.size()), BIOS_OK) << *client->last_error();
    EXPECT_EQ(back, data);
    // One sector from the middle of a block: the client must fetch the block and hand back just
    // these 512 bytes.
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
    // An empty file is enough, as the filter looks at its existence and not at what it holds.
    test::write_bytes(trigger, {});
    std::vector<uint8_t> track(63 * 512);
    EXPECT_EQ(client->read(0, track.data(), track.size()), BIOS_BAD_SECTOR);
    EXPECT_NE(client->last_error()->find("input/output error"), std::string::npos) << *client->last_error();
    // A second failure in a row, at the next track, shows that the connection still carries
    // requests and replies after the first.
    EXPECT_EQ(client->read(track.size(), track.data(), track.size()), BIOS_BAD_SECTOR);
    EXPECT_EQ(client->write(0, track.data(), 512), BIOS_WRITE_FAULT);
    EXPECT_NE(client->last_error()->find("no space"), std::string::npos);
    ::unlink(trigger.c_str());
    // With the trigger gone the same client reads again, without connecting anew.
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
    // %20 in the address has to become the space in the export name "disk one".
    auto client = connect_uri("nbd+unix:///disk%20one?socket=" + socket, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->size(), 2u << 20);
    // Started without -e, qemu-nbd serves one client at a time, so this one must go before the
    // next can connect.
    client.reset();

    EXPECT_FALSE(connect_uri("nbd+unix:///other?socket=" + socket, error));
    EXPECT_NE(error.find("export 'other' refused: no such export"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST_F(NbdServers, TcpLoopback) {
    // A free port: bound, read back, released for nbdkit.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel to choose a free one; getsockname then
    // tells which.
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
    // At 4096 (1000h) the eight bytes are 00 00 00 00 00 00 10 00, so byte 6 is 10h. The next
    // number is 4104 (1008h), which puts 10h in byte 14 and 08h in byte 15.
    EXPECT_EQ(bytes[6], 0x10);
    EXPECT_EQ(bytes[14], 0x10);
    EXPECT_EQ(bytes[15], 0x08);
    client.reset();

    // A name goes to the host's name service; localhost may give ::1 first,
    // where nothing listens, and the next address is tried.
    client = connect_uri("nbd://localhost:" + port + "/", error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->size(), 1u << 20);
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network the test runs in.
    EXPECT_FALSE(connect_uri("nbd://no-such-host.invalid:" + port + "/", error));
    EXPECT_EQ(error, "cannot find no-such-host.invalid port " + port + ": no such host");
}

// What nbdcopy, libnbd's own client, puts on the server is what we read.
TEST_F(NbdServers, AgreesWithNbdcopy) {
    auto data = test::pattern(2u << 20, 11);
    test::write_bytes(dir.file("src.raw"), data);
    auto client = serve({"memory", "2M"});
    ASSERT_TRUE(client);
    // nbdcopy writes over a connection of its own while our client is already connected. The
    // client has read nothing yet, so it holds no older data.
    test::run_tool_ok({"nbdcopy", dir.file("src.raw"), server->uri()});
    std::vector<uint8_t> back(data.size());
    // Reads go track by track. 2 MiB is 65 tracks and 512 bytes, so the last read is cut to one
    // sector.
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
        // Takes the text between the name and the next comma or line end, with no JSON parser. The
        // 4 skips two quotes, the colon and the space, so a line "export-size": 3145728, yields
        // 3145728. A name that is not there yields "absent".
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
        // Compared only where nbdinfo lists a minimum; for other servers there is no stated value
        // to agree with.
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
    // Built directly rather than by serve(), because NbdDisk makes its own connection and a second
    // client would add to the log.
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
    // The spaces round each kind matter: a request's end is logged as "...Write", with no space
    // before the word, so each request counts once.
    for (std::string line; std::getline(log, line);)
        for (const char* kind : {" Write ", " Flush "})
            if (line.find(kind) != std::string::npos) requests.push_back(kind);
    // The order is the point: a flush follows each write, where a single flush after both would
    // leave the first write's success unbacked.
    EXPECT_EQ(requests, (std::vector<std::string>{" Write ", " Flush ", " Write ", " Flush "}));
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(disk->read(4096, back.data(), back.size()), BIOS_OK);
    EXPECT_EQ(back, data);
}

// What the servers say reads as zeros is what libnbd's nbdinfo --map hears
// from them, extent by extent; and reads through their structured replies
// (qemu-nbd sends what reads as zeros as holes) read what qemu-img reads.
TEST_F(NbdServers, KnownZerosAgreeWithNbdinfoMap) {
    const std::string qcow2 = dir.file("sparse.qcow2"), raw = dir.file("sparse.raw");
    test::run_tool_ok({"qemu-img", "create", "-q", "-f", "qcow2", qcow2, "8M"});
    // Data lies at 1 MiB, 5 MiB and 7 MiB, and zeros are written explicitly at 3 MiB. The rest was
    // never written, so the map holds zeros of both kinds.
    test::run_tool_ok({"qemu-io", "-f", "qcow2", "-c", "write -P 0x55 1M 64k", "-c", "write -z 3M 128k", "-c",
                       "write -P 0x11 5M 1M", "-c", "write -P 0x22 7M 4k", qcow2});
    test::run_tool_ok({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow2, raw});
    const auto bytes = test::read_bytes(raw);
    // Two clients are allowed at once, since nbdinfo connects while our client is still there.
    test::ReadyServer qemu_nbd({"qemu-nbd", "-t", "-r", "-e", "2", "-k", dir.file("q.sock"), "--pid-file",
                                dir.file("q.pid"), "-f", "qcow2", qcow2},
                               dir.file("q.pid"));
    server = std::make_unique<test::Nbdkit>(dir.file("k.sock"), std::vector<std::string>{"file", raw});
    for (const std::string& uri : {"nbd+unix:///?socket=" + dir.file("q.sock"), server->uri()}) {
        SCOPED_TRACE(uri);
        std::string error;
        auto client = connect_uri(uri, error);
        ASSERT_TRUE(client) << error;
        // "offset length type description", type bit 1 for zeros.
        std::istringstream map(test::run_tool_ok({"nbdinfo", "--map", uri}));
        uint64_t offset, length, zero_extents = 0;
        unsigned type;
        std::string description;
        while (map >> offset >> length >> type >> description) {
            const uint64_t zeros = (type & 2) ? length : 0;
            zero_extents += zeros != 0;
            // The answer is how many bytes from the offset on are known to be zeros, which is 0
            // when the extent holds data. Asked from the middle of an extent, it must count just
            // the rest.
            EXPECT_EQ(client->known_zeros(offset, length), zeros) << "at " << offset;
            EXPECT_EQ(client->known_zeros(offset + length / 2, length - length / 2),
                      zeros ? length - length / 2 : 0)
                << "in the middle of " << offset;
        }
        // Guards against an empty success: a map without zero extents would pass the comparisons
        // above and prove nothing.
        EXPECT_GE(zero_extents, 3u);
        std::vector<uint8_t> back(bytes.size());
        for (size_t at = 0; at < back.size(); at += 32256)
            ASSERT_EQ(client->read(at, back.data() + at, std::min<size_t>(32256, back.size() - at)), BIOS_OK);
        EXPECT_TRUE(back == bytes);
    }
}

// --- a scripted server: every byte chosen by the test ----------------------

void put(std::string& s, uint64_t v, int bytes) {
    // Highest byte first, the order NBD uses for its numbers: put(s, 0x0102, 2) appends 01 and
    // then 02. get() is the reverse.
    for (int i = bytes - 1; i >= 0; --i) s += char(uint8_t(v >> (8 * i)));
}
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

std::string greeting(uint16_t flags = 3) {
    // Two magics of eight bytes and two bytes of flags make 18 bytes, the length at which
    // converse() splits a script. Flags 3 offer the fixed newstyle handshake and leaving out the
    // zero padding.
    std::string s = "NBDMAGICIHAVEOPT";
    put(s, flags, 2);
    return s;
}
// A header of 20 bytes, then the data: magic, the option answered, the reply type and the length.
// Option 7 is NBD_OPT_GO; passing another number makes a reply to something the client did not
// ask.
std::string option_reply(uint32_t type, const std::string& data, uint32_t option = 7) {
    std::string s;
    put(s, 0x3e889045565a9, 8);
    put(s, option, 4);
    put(s, type, 4);
    put(s, data.size(), 4);
    return s + data;
}
// Information type 0 with size and flags comes to 12 bytes. The default flags say that the flags
// are valid and that flush is supported.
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
// The length of the data is not in the header: the client has to know from the request it made how
// many bytes follow. An error reply carries none.
std::string simple_reply(uint64_t cookie, uint32_t error = 0, const std::string& data = "") {
    std::string s;
    put(s, 0x67446698, 4);
    put(s, error, 4);
    put(s, cookie, 8);
    return s + data;
}

// The options a client may send before it chooses the export, answered as
// a server that knows none of them answers, unless a test says otherwise.
constexpr uint32_t OPT_STRUCTURED_REPLY = 8, OPT_SET_META_CONTEXT = 10;
using OptionAnswers = std::map<uint32_t, std::string>;

bool read_exact(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        // A stream read may return fewer bytes than asked, so it repeats until n are there. End of
        // stream and errors both give false; n of zero succeeds without reading.
        ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// A server's side of the options the client asks before NBD_OPT_GO:
// structured replies and the meta context, answered from `answers` or as
// unsupported. False when the client went away.
bool answer_options(int fd, const OptionAnswers& answers = {}) {
    uint8_t head[16];
    for (;;) {
        if (!read_exact(fd, head, 16)) return false;
        // The option's data is taken off the stream even when no one looks at it; otherwise the
        // next header would be read from the middle of it.
        std::vector<uint8_t> data(get(head + 12, 4));
        if (!read_exact(fd, data.data(), data.size())) return false;
        const uint32_t option = uint32_t(get(head + 8, 4));
        // Any other option is the client choosing its export. It has been read but not answered;
        // the caller then sends the rest of its script as the answer.
        if (option != OPT_STRUCTURED_REPLY && option != OPT_SET_META_CONTEXT) return true;
        auto answer = answers.find(option);
        const std::string reply =
            answer != answers.end() ? answer->second : option_reply(0x80000001, "", option);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
}

// Sends `handshake` once the client has spoken its flags and chosen its
// export (each option before that answered from `answers`), then answers
// each request with what `respond` returns (maybe nothing yet); nullopt
// closes the connection.
class ScriptedServer {
public:
    using Respond = std::function<std::optional<std::string>(const Request&, int index)>;
    // The thread starts last, once the descriptors and the answers it uses are in place. Script
    // and callback are moved into the thread's closure, as the constructor's parameters end before
    // the thread does.
    ScriptedServer(std::string handshake, Respond respond = {}, bool hang_up = false,
                   OptionAnswers answers = {})
        : hang_up_(hang_up), answers_(std::move(answers)) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        client_end_ = pc::UniqueFd(fds[0]);
        server_ = pc::UniqueFd(fds[1]);
        thread_ = std::thread([this, handshake = std::move(handshake), respond = std::move(respond)] {
            run(handshake, respond);
        });
    }
    // Closing an end nobody took and shutting down the server's own wakes the thread from a
    // blocking read; without that the join could wait for ever.
    ~ScriptedServer() {
        if (client_end_) client_end_.reset();
        ::shutdown(server_.get(), SHUT_RDWR);
        thread_.join();
    }
    // Passes ownership of the descriptor to the client, so it can be taken once.
    pc::UniqueFd take() { return std::move(client_end_); }

private:
    bool read_exact(void* p, size_t n) { return ::read_exact(server_.get(), p, n); }
    void send(const std::string& s) {
        // A failed send is not an error here, as the client may already have given up.
        // MSG_NOSIGNAL keeps the closed socket from killing the test program with SIGPIPE.
        if (!s.empty() && ::send(server_.get(), s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }
    // Shutting down ends the stream for the client as soon as the script is over, while the
    // descriptor itself stays open until the object is destroyed.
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
        // The client's answer to the greeting is four bytes of flags; they are read and not
        // checked.
        if (!read_exact(head, 4)) return;
        // A script of just the greeting leaves the client's options unanswered, so the client
        // meets a silent server and has to time out.
        if (handshake.size() > greeting_size) {
            if (!answer_options(server_.get(), answers_)) return;
            send(handshake.substr(greeting_size));
        }
        if (hang_up_) return;
        for (int index = 0; respond; ++index) {
            uint8_t r[28];
            if (!read_exact(r, 28)) return;
            // A request header is 28 bytes: magic, command flags, type at 6, cookie at 8, offset
            // at 16 and length at 24.
            Request request{uint16_t(get(r + 6, 2)), get(r + 8, 8), get(r + 16, 8), uint32_t(get(r + 24, 4))};
            // A write's payload follows its header and must be read, or it would be taken for the
            // next request.
            if (request.type == 1) {
                std::vector<uint8_t> payload(request.length);
                if (!read_exact(payload.data(), payload.size())) return;
            }
            // Type 2 is the client's disconnect, which gets no reply.
            if (request.type == 2) return;
            auto answer = respond(request, index);
            // nullopt ends the conversation, while an empty string sends nothing and goes on to
            // the next request.
            if (!answer) return;
            send(*answer);
        }
        uint8_t drain[4096];
        // Keeps the connection open but silent until the client leaves, so a client still waiting
        // ends by its own timeout and not by a hang-up.
        while (::read(server_.get(), drain, sizeof drain) > 0) {
        }
    }

    bool hang_up_;
    OptionAnswers answers_;
    pc::UniqueFd client_end_, server_;
    std::thread thread_;
};

pc::NbdLimits quick() {
    pc::NbdLimits limits;
    // Short, because several tests wait for this timeout to run out.
    limits.timeout = std::chrono::milliseconds(300);
    return limits;
}

// The same without reading ahead, so that each request is the server's to answer.
pc::NbdLimits quick_without_read_ahead() {
    pc::NbdLimits limits = quick();
    limits.read_ahead_depth = 0;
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

// Information type 3 with three sizes of 32 bits. None is checked here, so a case can send sizes
// that contradict each other.
std::string block_size_info(uint32_t minimum, uint32_t preferred, uint32_t maximum) {
    std::string d;
    put(d, 3, 2);
    put(d, minimum, 4);
    put(d, preferred, 4);
    put(d, maximum, 4);
    return option_reply(3, d);
}

// The magic after NBDMAGIC marks the old handshake. The zeros fill the place of size, flags and
// padding; the client has to turn the server down by the magic.
std::string old_style() {
    std::string s = "NBDMAGIC";
    put(s, 0x00420281861253, 8);
    return s + std::string(136, '\0');
}

// The answer to the older way of choosing an export has no header at all, just size and flags, so
// a server that refuses can only hang up.
std::string export_name_reply(uint64_t size) {
    std::string s;
    put(s, size, 8);
    put(s, 1, 2);
    return s;
}

// Most entries are a good conversation altered in one place. In "huge reply length" the header
// keeps its first 16 bytes and gets FFFFFFF0h, 4294967280, as length with nothing behind it; the
// client must name that length, not wait for the data. Entries with a null message are unusual but
// allowed and must connect.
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
                              // Each of the 70 replies is valid by itself, so the limit on their
                              // number is what has to end the handshake.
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
        // GoogleTest takes only letters, digits and underscores in these names, so "not nbd"
        // becomes "not_nbd".
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A server that speaks structured replies and tells the allocation of its
// blocks, as context `context`.
OptionAnswers structured_answers(uint32_t context = 7) {
    // The server gives the context a number of its own choosing and later refers to it by that
    // number. The default 7 has to match the one in status_chunk(), or its answers are for an
    // unknown context.
    std::string named;
    put(named, context, 4);
    named += "base:allocation";
    return {{OPT_STRUCTURED_REPLY, option_reply(1, "", OPT_STRUCTURED_REPLY)},
            {OPT_SET_META_CONTEXT,
             option_reply(4, named, OPT_SET_META_CONTEXT) + option_reply(1, "", OPT_SET_META_CONTEXT)}};
}
// A header of 20 bytes: magic, flags, type, cookie and payload length. Bit 0 of the flags marks
// the last chunk of a reply, so passing done as false promises that more will follow.
std::string chunk(uint64_t cookie, uint16_t type, const std::string& payload, bool done = true) {
    std::string s;
    put(s, 0x668e33ef, 4);
    put(s, done ? 1 : 0, 2);
    put(s, type, 2);
    put(s, cookie, 8);
    put(s, payload.size(), 4);
    return s + payload;
}
// The offset counts from the start of the export, not from the start of the read.
std::string data_chunk(uint64_t cookie, uint64_t offset, const std::string& data, bool done = true) {
    std::string p;
    put(p, offset, 8);
    return chunk(cookie, 1, p + data, done);
}
// Names a run of zeros without sending them: 12 bytes of payload can stand for any 32-bit length.
std::string hole_chunk(uint64_t cookie, uint64_t offset, uint32_t bytes, bool done = true) {
    std::string p;
    put(p, offset, 8);
    put(p, bytes, 4);
    return chunk(cookie, 2, p, done);
}
// The length of the message is a separate argument so that a case can state one that does not
// match the words sent.
std::string error_chunk(uint64_t cookie, uint32_t error, const std::string& words, uint16_t words_length) {
    std::string p;
    put(p, error, 4);
    put(p, words_length, 2);
    return chunk(cookie, 0x8001, p + words);
}
// Extents of (length, flags) for context `context`, from the request's offset.
std::string status_chunk(uint64_t cookie, const std::vector<std::pair<uint32_t, uint32_t>>& extents,
                         uint32_t context = 7, bool done = true) {
    std::string p;
    put(p, context, 4);
    // Extents carry no offset: each begins where the one before it ended, the first at the offset
    // asked about.
    for (const auto& [length, flags] : extents) {
        put(p, length, 4);
        put(p, flags, 4);
    }
    return chunk(cookie, 5, p, done);
}

struct ReplyCase {
    const char* what;
    ScriptedServer::Respond respond;
    uint8_t first;             // status of the first read
    const char* message;       // in its last_error
    uint8_t second;            // status of the read after it
    bool structured = false;   // the server negotiates structured replies
};

class HostileReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(HostileReplies, FailTheRequestAndSayWhy) {
    const auto& c = GetParam();
    ScriptedServer server(go_ok(), c.respond, false, c.structured ? structured_answers() : OptionAnswers{});
    std::string error;
    // Read-ahead is off because the cases count requests: an extra one would use up index 0 or 1
    // and shift the answers.
    auto client = NbdClient::handshake(server.take(), "", error, quick_without_read_ahead());
    ASSERT_TRUE(client) << error;
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(client->read(0, buffer.data(), buffer.size()), c.first);
    ASSERT_TRUE(client->last_error());
    EXPECT_NE(client->last_error()->find(c.message), std::string::npos) << *client->last_error();
    // This second read separates the two outcomes: BIOS_OK means that only the first request
    // failed, BIOS_NOT_READY that the connection is gone.
    EXPECT_EQ(client->read(4096, buffer.data(), buffer.size()), c.second);
}

std::string data_reply(const Request& r) { return simple_reply(r.cookie, 0, std::string(r.length, 'd')); }

// An error reply such as 5 fails one read and leaves the stream in step, so the next succeeds. A
// wrong cookie or magic leaves the client unable to match what follows, and 108, shutting down,
// ends the connection though the reply is well formed. The mid-payload case sends 100 of 4096
// bytes and then nothing, so the timeout ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileReplies,
    testing::Values(
        ReplyCase{
            "wrong cookie",
            [](const Request& r, int) { return simple_reply(r.cookie + 1, 0, std::string(r.length, 0)); },
            BIOS_NOT_READY, "not waiting", BIOS_NOT_READY},
        ReplyCase{"structured",
                  [](const Request& r, int) {
                      // The client did not get structured replies agreed on in this case, so the
                      // chunk magic alone is already wrong and the bytes after it do not matter.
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

// Chunks of structured replies that break the protocol lose the
// connection; an error chunk fails its request alone.
std::string data_chunks(const Request& r) {
    return data_chunk(r.cookie, r.offset, std::string(r.length, 'd'));
}
// Only request 0 gets the broken answer; later ones get good data, so a second failure can come
// only from a lost connection. The callback is captured by value because the returned function
// outlives the parameter.
ScriptedServer::Respond first_then_data(std::function<std::string(const Request&)> first) {
    return [first](const Request& r, int i) { return i == 0 ? first(r) : data_chunks(r); };
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, HostileReplies,
    testing::Values(ReplyCase{"overlapping", first_then_data([](const Request& r) {
                                  // The data fills the whole read, 0 to 4096, and the hole then
                                  // claims 1024 to 1536 again.
                                  return data_chunk(r.cookie, 0, std::string(4096, 'd'), false) +
                                         hole_chunk(r.cookie, 1024, 512);
                              }),
                              BIOS_NOT_READY, "over another", BIOS_NOT_READY, true},
                    ReplyCase{"outside the read", first_then_data([](const Request& r) {
                                  // The read covers 0 to 4096, so this chunk begins at the first
                                  // byte past it.
                                  return data_chunk(r.cookie, 4096, "0123456789");
                              }),
                              BIOS_NOT_READY, "outside its read", BIOS_NOT_READY, true},
                    ReplyCase{"a hole larger than the read", first_then_data([](const Request& r) {
                                  // A hole of 2 GiB arrives in 12 bytes of payload, so the
                                  // payload's size says nothing; the length inside it must be held
                                  // against the read.
                                  return hole_chunk(r.cookie, 0, 1u << 31);
                              }),
                              BIOS_NOT_READY, "outside its read", BIOS_NOT_READY, true},
                    ReplyCase{"done before whole", first_then_data([](const Request& r) {
                                  // Half of the 4096 bytes come with the chunk marked as the last,
                                  // so the other half would never be filled.
                                  return data_chunk(r.cookie, 0, std::string(2048, 'd'));
                              }),
                              BIOS_NOT_READY, "not whole", BIOS_NOT_READY, true},
                    ReplyCase{"a simple reply with data", first_then_data([](const Request& r) {
                                  // Once structured replies are agreed, a read's data may come
                                  // only in chunks. A simple reply that reports an error is still
                                  // accepted, as the last case shows.
                                  return simple_reply(r.cookie, 0, std::string(4096, 'd'));
                              }),
                              BIOS_NOT_READY, "simple reply to a read", BIOS_NOT_READY, true},
                    ReplyCase{"unknown type",
                              first_then_data([](const Request& r) { return chunk(r.cookie, 9, "abcd"); }),
                              BIOS_NOT_READY, "unknown type 9", BIOS_NOT_READY, true},
                    ReplyCase{"final chunk not final",
                              first_then_data([](const Request& r) { return chunk(r.cookie, 0, "", false); }),
                              BIOS_NOT_READY, "not final", BIOS_NOT_READY, true},
                    ReplyCase{"huge chunk", first_then_data([](const Request& r) {
                                  // Keeps the 16 bytes before the length and then states 2 MiB,
                                  // with no payload behind it.
                                  std::string head = chunk(r.cookie, 2, "").substr(0, 16);
                                  put(head, 2u << 20, 4);
                                  return head;
                              }),
                              BIOS_NOT_READY, "a chunk of 2097152 bytes", BIOS_NOT_READY, true},
                    ReplyCase{"words longer than the error", first_then_data([](const Request& r) {
                                  // States 100 bytes of message where four follow.
                                  return error_chunk(r.cookie, 5, "oops", 100);
                              }),
                              BIOS_NOT_READY, "do not fit", BIOS_NOT_READY, true},
                    ReplyCase{"an error chunk", first_then_data([](const Request& r) {
                                  // An error may follow data already delivered. The read fails as
                                  // a whole, but the stream is still in step, so the next read
                                  // works. The message's line feed is shown as a question mark.
                                  return data_chunk(r.cookie, 0, std::string(512, 'd'), false) +
                                         error_chunk(r.cookie, 5, "disk on fire\n", 13);
                              }),
                              BIOS_BAD_SECTOR, "input/output error (server: disk on fire?)", BIOS_OK, true},
                    ReplyCase{"a simple error",
                              first_then_data([](const Request& r) { return simple_reply(r.cookie, 28); }),
                              BIOS_BAD_SECTOR, "no space left", BIOS_OK, true}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A read in chunks, out of order, data and holes, lands whole.
TEST(NbdReplies, ChunksOutOfOrderMakeTheRead) {
    ScriptedServer server(
        go_ok(),
        [](const Request& r, int) {
            // The read's parts arrive as 3000 to 4096, then 1000 to 3000 as a hole, then 0 to
            // 1000. An empty chunk of type 0 ends the reply, since none of the others is marked as
            // last.
            return data_chunk(r.cookie, r.offset + 3000, std::string(1096, 'c'), false) +
                   hole_chunk(r.cookie, r.offset + 1000, 2000, false) +
                   data_chunk(r.cookie, r.offset, std::string(1000, 'a'), false) + chunk(r.cookie, 0, "");
        },
        false, structured_answers());
    std::string error;
    auto client = NbdClient::handshake(server.take(), "", error, quick_without_read_ahead());
    ASSERT_TRUE(client) << error;
    // Filled with EEh so that a hole the client failed to clear would show in the comparison.
    std::vector<uint8_t> buffer(4096, 0xEE);
    ASSERT_EQ(client->read(8192, buffer.data(), buffer.size()), BIOS_OK) << *client->last_error();
    std::string expected = std::string(1000, 'a') + std::string(2000, '\0') + std::string(1096, 'c');
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
}

// Block status answers what reads as zeros, as far as the answer goes; an
// answer that breaks the protocol loses the connection, an error chunk
// says nothing and keeps it.
TEST(NbdReplies, BlockStatusAnswersAndItsFaults) {
    // Two separate bits of an extent's flags. Only ZERO promises that the bytes read as zeros;
    // HOLE by itself speaks of allocation.
    const uint32_t ZERO = 2, HOLE = 1;
    struct Case {
        const char* what;
        std::function<std::string(const Request&)> answer;
        std::vector<std::pair<uint64_t, uint64_t>> asked;   // (offset, bytes)
        std::vector<uint64_t> zeros;                        // known_zeros of each
        bool connected;
    } cases[] = {
        {"extents",
         [&](const Request& r) {
             // Zeros cover 0 to 8192, data runs to 16384 and zeros again to 32768. Asking for 8192
             // bytes at 4096 gives 4096, as the zeros stop at 8192; asking for 65536 at 16384
             // gives 16384, where the answer stops.
             return status_chunk(r.cookie, {{8192, ZERO | HOLE}, {8192, 0}, {16384, ZERO}});
         },
         {{0, 4096}, {4096, 8192}, {8192, 512}, {16384, 65536}, {20000, 100}},
         {4096, 4096, 0, 16384, 100},
         true},
        {"past the question",
         [&](const Request& r) {
             // An answer may run on past the range asked about; the surplus extent is no fault and
             // the connection stays.
             return status_chunk(r.cookie, {{uint32_t(r.length), ZERO}, {4096, 0}});
         },
         {{0, 1u << 20}, {(1u << 20) - 512, 512}},
         {1u << 20, 512},
         true},
        {"an error chunk",
         [&](const Request& r) { return error_chunk(r.cookie, 22, "", 0); },
         {{0, 4096}},
         {0},
         true},
        {"another context",
         [&](const Request& r) {
             // Context 8 was not agreed on in the handshake, which set up 7.
             return status_chunk(r.cookie, {{4096, ZERO}}, 8);
         },
         {{0, 4096}},
         {0},
         false},
        {"an empty extent",
         [&](const Request& r) {
             // An extent of length 0 covers nothing, so it breaks the protocol even after a good
             // one.
             return status_chunk(r.cookie, {{4096, ZERO}, {0, 0}});
         },
         {{0, 4096}},
         {0},
         false},
        {"two answers",
         [&](const Request& r) {
             // The first chunk is not marked as last, so the second belongs to the same reply and
             // answers the same context twice.
             return status_chunk(r.cookie, {{4096, ZERO}}, 7, false) + status_chunk(r.cookie, {{4096, ZERO}});
         },
         {{0, 4096}},
         {0},
         false},
        {"no answer", [&](const Request& r) { return chunk(r.cookie, 0, ""); }, {{0, 4096}}, {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(
            go_ok(),
            [&](const Request& r, int) -> std::optional<std::string> {
                // Type 7 asks for the block status; the reads made afterwards get proper data.
                if (r.type == 7) return c.answer(r);
                return data_chunks(r);
            },
            false, structured_answers());
        std::string error;
        auto client = NbdClient::handshake(server.take(), "", error, quick_without_read_ahead());
        ASSERT_TRUE(client) << error;
        for (size_t i = 0; i < c.asked.size(); ++i)
            EXPECT_EQ(client->known_zeros(c.asked[i].first, c.asked[i].second), c.zeros[i])
                << "question " << i;
        std::vector<uint8_t> buffer(512);
        // known_zeros() gives 0 both for no knowledge and for a lost connection, so a read is
        // needed to tell them apart.
        EXPECT_EQ(client->read(0, buffer.data(), buffer.size()), c.connected ? BIOS_OK : BIOS_NOT_READY);
    }
}

// Read-ahead fetches what reads in a row will want, no more: a test's files,
// one after the other on the disk, are fetched as asked, a long run in
// pieces that start small and grow, and what the server says reads as
// zeros is never asked for.
TEST(NbdReplies, ReadAheadGrowsWithTheRunAndSkipsZeros) {
    struct Asked {
        uint16_t type;
        uint64_t offset, length;
    };
    // The server's thread fills the list while the test reads it, so both take the lock. Both are
    // declared before the server, whose destructor joins that thread, and so outlive its use of
    // them.
    std::mutex lock;
    std::vector<Asked> asked;
    constexpr uint64_t ZEROS_FROM = 2u << 20, ZEROS_TO = 3u << 20;
    ScriptedServer server(
        go_ok(8u << 20),
        [&](const Request& r, int) -> std::optional<std::string> {
            {
                std::lock_guard<std::mutex> held(lock);
                asked.push_back({r.type, r.offset, r.length});
            }
            if (r.type != 7) return data_chunks(r);
            // Zeros in [2 MiB, 3 MiB), data elsewhere.
            std::vector<std::pair<uint32_t, uint32_t>> extents;
            const uint64_t end = r.offset + r.length;
            for (uint64_t at = r.offset; at < end;) {
                const bool zeros = at >= ZEROS_FROM && at < ZEROS_TO;
                // Cuts the range at 2 MiB and 3 MiB: a question about 1 MiB to 4 MiB gets 1 MiB of
                // data, 1 MiB of zeros and 1 MiB of data. The next border lies beyond at, so the
                // loop advances each time.
                const uint64_t to = std::min(end, at < ZEROS_FROM ? ZEROS_FROM
                                                  : at < ZEROS_TO ? ZEROS_TO
                                                                  : end);
                extents.push_back({uint32_t(to - at), zeros ? 2u : 0u});
                at = to;
            }
            return status_chunk(r.cookie, extents);
        },
        false, structured_answers());
    std::string error;
    auto client = NbdClient::handshake(server.take(), "", error, quick());
    ASSERT_TRUE(client) << error;
    auto bytes_read = [&] {
        std::lock_guard<std::mutex> held(lock);
        uint64_t n = 0;
        for (const Asked& a : asked) n += a.type == 0 ? a.length : 0;
        return n;
    };
    // The sectors of a test's start, then its files: 176 KB in reads of at
    // most a track, each where the one before ended.
    std::vector<uint8_t> buffer(32256);
    uint64_t wanted = 0;
    // Sectors 0, 63 and 300: none starts where the one before ended, so they must not count as a
    // run.
    for (uint64_t at : {0u, 63u * 512, 300u * 512}) {
        ASSERT_EQ(client->read(at, buffer.data(), 512), BIOS_OK);
        wanted += 512;
    }
    // 176 KiB is no multiple of 29 sectors, so the thirteenth read goes past end; wanted therefore
    // adds up what is really asked for.
    for (uint64_t at = 600 * 512, end = at + 176 * 1024; at < end; at += 29 * 512) {
        ASSERT_EQ(client->read(at, buffer.data(), 29 * 512), BIOS_OK);
        wanted += 29 * 512;
    }
    // Equality means that these reads cost nothing extra: the server was asked for exactly the
    // bytes the test wanted.
    EXPECT_EQ(bytes_read(), wanted);

    // A scan of tracks from 1 MiB to 4 MiB, asking first what reads as
    // zeros, as the BIOS does.
    const uint64_t before = bytes_read();
    uint64_t at = 1u << 20;
    for (; at + 32256 <= (4u << 20); at += 32256) {
        // Only a track that is zeros throughout is skipped; one that crosses a border of the zero
        // region is read.
        if (client->known_zeros(at, 32256) == 32256) continue;
        ASSERT_EQ(client->read(at, buffer.data(), 32256), BIOS_OK) << *client->last_error();
    }
    // No more than the run and the window past its end.
    EXPECT_LE(bytes_read() - before, (3u << 20) - (1u << 20) + (2u << 20));
    // Held to the end of the test, so bytes_read(), which takes the same lock, must not be called
    // from here on.
    std::lock_guard<std::mutex> held(lock);
    std::vector<uint64_t> pieces;
    for (const Asked& a : asked)
        if (a.type == 0 && a.offset >= (1u << 20)) pieces.push_back(a.length);
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_LT(pieces.front(), 256u * 1024) << "the first piece is small";
    EXPECT_EQ(*std::max_element(pieces.begin(), pieces.end()), 512u * 1024) << "pieces grow to the largest";
    for (const Asked& a : asked)
        EXPECT_FALSE(a.type == 0 && a.offset < ZEROS_TO && a.offset + a.length > ZEROS_FROM)
            << "a read of zeros at " << a.offset;
}

// Replies may come in any order; with the read-ahead several are out at once.
// This server answers whatever it holds, last first, whenever the client
// pauses.
TEST(NbdReplies, OutOfOrderRepliesLandInTheirOwnBuffers) {
    constexpr uint32_t piece = 64 * 1024;
    // Each piece of 64 KiB has its own letter, so data that lands in another request's buffer
    // shows as a wrong letter.
    auto fill = [](uint64_t offset) { return char('a' + (offset / piece) % 26); };
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pc::UniqueFd mine(fds[0]), theirs(fds[1]);
    // A server of its own, because ScriptedServer answers each request before it reads the next
    // and could not hold several back.
    std::thread server([&, fd = theirs.get()] {
        auto read_exact = [fd](uint8_t* p, size_t n) { return ::read_exact(fd, p, n); };
        std::string hello = go_ok(8u << 20);
        uint8_t head[28];
        ::send(fd, hello.data(), 18, MSG_NOSIGNAL);
        if (!read_exact(head, 4)) return;
        if (!answer_options(fd)) return;
        ::send(fd, hello.data() + 18, hello.size() - 18, MSG_NOSIGNAL);
        int most_held = 0;
        std::vector<Request> held;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // 20 ms without a new request counts as a pause. That is well below the client's
            // timeout of 300 ms, so holding replies back does not end the connection.
            if (::poll(&p, 1, 20) == 0) {
                std::string out;
                for (auto it = held.rbegin(); it != held.rend(); ++it) {
                    std::string data(it->length, 0);
                    // The letter is worked out for each byte, since a request may start anywhere
                    // within a piece.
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
        // Had the client never had two requests out together, reversing the replies would have
        // tested nothing.
        EXPECT_GE(most_held, 2);
    });
    // Joins however the test ends, also after a failed ASSERT_; destroying a thread that is still
    // joinable would end the program. It is declared before the client, so the client goes first
    // and its closed connection lets the server's loop finish.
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
        // Steps of 511 bytes sample 64 places in a track and fall one byte earlier in each
        // following sector.
        for (size_t i = 0; i < track; i += 511)
            ASSERT_EQ(buffer[i], uint8_t(fill(offset + i))) << "at " << offset + i;
    }
}

}   // namespace
