// SPDX-License-Identifier: MIT
// What an NBD server sends, every byte chosen by the fuzzer: the handshake,
// then the replies to a fixed run of requests (what reads as zeros, and
// sequential reads through the read-ahead as the BIOS makes them, unaligned
// ones, a write, a flush, reads at the end), simple or structured. The
// client must neither crash nor wait past its time-out, whatever arrives.
// The same bytes are also an image file whose format is to be told.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/disk/image_format.h"
#include "pc/disk/nbd_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    pc::recognise_image(
        size,
        [&](uint64_t offset, void* out, size_t bytes) {
            if (offset > size || bytes > size - offset) return false;
            std::copy(data + offset, data + offset + bytes, static_cast<uint8_t*>(out));
            return true;
        },
        error);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    pc::UniqueFd client_end(fds[0]), server(fds[1]);
    int buffer_size = 4 << 20;
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
    for (size_t sent = 0; sent < size;) {
        ssize_t n = ::send(server.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    // Then the server hangs up: every wait ends at once.
    ::shutdown(server.get(), SHUT_WR);

    pc::NbdLimits limits;
    limits.timeout = std::chrono::milliseconds(50);
    limits.read_ahead_piece = 4096;
    limits.read_ahead_depth = 3;
    limits.read_ahead_after = 2048;
    auto client = pc::NbdClient::handshake(std::move(client_end), "fuzz", error, limits);
    if (!client) return 0;
    std::vector<uint8_t> buffer(40000);
    const uint64_t end = client->size();
    client->read(0, buffer.data(), 512);
    client->known_zeros(512, 4096);
    for (uint64_t at = 512; at < 512 + 6 * 2048; at += 2048)
        if (client->known_zeros(at, 2048) != 2048) client->read(at, buffer.data(), 2048);
    client->read(3, buffer.data(), 1000);    // unaligned, and a jump back
    client->read(0, buffer.data(), 32256);   // larger than a piece
    client->write(1, buffer.data(), 700);
    client->flush();
    if (end >= 512) client->read(end - 512, buffer.data(), 512);
    client->read(end, buffer.data(), 1);
    client->disconnect();
    return 0;
}
