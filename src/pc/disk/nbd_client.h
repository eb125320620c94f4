// SPDX-License-Identifier: MIT
// A client for one export of a Network Block Device server: fixed newstyle
// handshake with NBD_OPT_GO, structured replies and the allocation of the
// export's blocks where the server offers them, simple replies where not
// (no TLS). Everything the server sends is checked before it is believed; a
// server that breaks the protocol, goes quiet or hangs up loses the
// connection, never the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pc/common/nbd_uri.h"
#include "pc/common/unique_fd.h"
#include "pc/interfaces/disk.h"

namespace pc {

struct NbdLimits {
    // Longest wait for the whole handshake, and for each reply after it; a
    // server that goes quiet right at the end may take up to twice this.
    std::chrono::milliseconds timeout{30'000};
    // Largest request sent; the server's own maximum, if smaller, wins.
    uint32_t max_request = 32u << 20;
    // Reads that follow each other are fetched ahead in pieces of up to
    // this size, at most this many at once: the first twice as long as
    // the read that started it, each that the reads pass making room for
    // twice as much. A depth of 0 turns it off. 2 MiB in all scan as fast
    // as 8 MiB did (bench/formats.sh), in a quarter of the memory.
    uint32_t read_ahead_piece = 512u << 10;
    unsigned read_ahead_depth = 4;
    // ...once reads in a row have read this much: a test reads its files,
    // one after the other, in some 20 requests and 176 KB; a longer run is
    // a scan or a large program file.
    uint32_t read_ahead_after = 256u << 10;
};

class NbdClient {
public:
    // nullptr and a one-line reason when the server cannot be reached or
    // refuses the export.
    static std::unique_ptr<NbdClient> connect(const NbdAddress& address, std::string& error,
                                              const NbdLimits& limits = {});
    // The handshake over a stream socket that is already connected.
    static std::unique_ptr<NbdClient> handshake(UniqueFd socket, const std::string& export_name,
                                                std::string& error, const NbdLimits& limits = {});
    ~NbdClient();   // disconnects cleanly if the connection still stands
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;

    uint64_t size() const;
    bool read_only() const;   // NBD_FLAG_READ_ONLY
    bool can_flush() const;   // NBD_FLAG_SEND_FLUSH
    uint32_t min_block() const;
    uint32_t max_request() const;

    // Byte-exact transfers; unaligned ones are widened to the server's block
    // size. Results are INT 13h status codes: 0, 03h write-protected, 10h read
    // error, CCh write fault, 80h connection lost (then every later request
    // fails the same way).
    uint8_t read(uint64_t offset, void* buffer, size_t bytes);
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes);
    // How many of the bytes from `offset` on the server says read as
    // zeros (block status of base:allocation); 0 when it does not say.
    uint64_t known_zeros(uint64_t offset, uint64_t bytes);
    // After a write that failed: whether any of it went to the server.
    bool write_sent() const;
    // Succeeds at once when the server offers no flush: it has nothing to hold back.
    uint8_t flush();

    // NBD_CMD_DISC and close; idempotent.
    void disconnect();
    bool connected() const;

    // Why the last request failed, as one line; nullopt after a success.
    const std::optional<std::string>& last_error() const;

private:
    NbdClient();
    struct State;
    std::unique_ptr<State> state_;
};

// A disk that an NBD server exports, named by its URI: nbdkit or qemu-nbd
// elsewhere, the real disk of a PC exported for inspection. A write is
// flushed before it succeeds; a read-only export is a write-protected disk,
// and so is one that offers no flush.
class NbdDisk : public Disk {
public:
    // nullptr and a reason (without the variable name) when the URI does
    // not parse or the server cannot be reached or refuses the export.
    static std::unique_ptr<NbdDisk> open(const std::string& uri, std::string& error,
                                         const NbdLimits& limits = {});

    uint64_t size() const override { return client_->size(); }
    std::optional<Chs> format_geometry() const override { return std::nullopt; }
    std::string format_name() const override { return "NBD export"; }
    uint8_t read(uint64_t offset, void* buffer, size_t bytes) override;
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes) override;
    uint64_t known_zeros(uint64_t offset, uint64_t bytes) override {
        return client_->known_zeros(offset, bytes);
    }
    uint8_t flush() override {
        refused_ = false;
        return client_->flush();
    }
    std::string failure() const override;
    bool write_untouched() const override { return untouched_; }

private:
    explicit NbdDisk(std::unique_ptr<NbdClient> client) : client_(std::move(client)) {}
    std::unique_ptr<NbdClient> client_;
    bool untouched_ = false;
    bool refused_ = false;   // the last write, for want of a flush
};

}   // namespace pc
