// SPDX-License-Identifier: MIT
// An image in a format other than raw and fixed VHD, served by a qemu-nbd
// of our own and read over NBD. The server gets a listening socket by
// systemd socket activation (fd 3, LISTEN_FDS, LISTEN_PID), with our
// connection already waiting on it; the socket's private directory is gone
// before the server runs. It gets the chain's files as descriptors from 4
// on, and block options that name them (image_chain.h). It serves the
// image read-only until the first write, which restarts it writable, so
// that only a run that writes locks other writers and readers out; what
// was read is checked unchanged once the write lock is won. qemu's own
// image locking stays on. The server dies with the program, however the
// program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pc/disk/image_chain.h"
#include "pc/disk/image_format.h"
#include "pc/disk/nbd_client.h"
#include "pc/interfaces/disk.h"

namespace pc {

struct QemuNbdOptions {
    std::string program = "qemu-nbd";   // looked up in PATH unless it holds a '/'
    // How long an image that another process holds is waited for.
    std::chrono::milliseconds lock_wait{5000};
    NbdLimits limits;   // limits.timeout also bounds each start of qemu-nbd
    // For a disk read without qemu-nbd until more is asked of it: open()
    // starts no server, the first request does, and qemu-nbd must find
    // the disk of this size.
    std::optional<uint64_t> deferred_size;
    // Called just before a server is started for writing, once the write
    // is allowed: what the caller holds of the image's locks goes here.
    std::function<void()> before_writing;
};

class QemuNbdImage : public Disk {
public:
    // nullptr and a reason (without the variable name) when the image cannot
    // be served: qemu-nbd missing, or its own refusal as one line.
    static std::unique_ptr<QemuNbdImage> open(ImageChain chain, const ImageFormat& format,
                                              const QemuNbdOptions& options, std::string& error);
    ~QemuNbdImage() override;   // disconnects, and waits for the server to end
    QemuNbdImage(const QemuNbdImage&) = delete;
    QemuNbdImage& operator=(const QemuNbdImage&) = delete;

    uint64_t size() const override;   // the virtual size qemu reports
    std::optional<Chs> format_geometry() const override;
    std::string format_name() const override;

    // INT 13h statuses: 0, 03h write-protected (permission bits, or a format
    // qemu does not write), 10h read error, CCh write fault, 80h the image
    // is held by another process or the server is gone. A write is flushed
    // before it succeeds.
    uint8_t read(uint64_t offset, void* buffer, size_t bytes) override;
    uint8_t write(uint64_t offset, const void* buffer, size_t bytes) override;
    // What qemu-nbd says reads as zeros: clusters never allocated, and
    // those that hold zeros.
    uint64_t known_zeros(uint64_t offset, uint64_t bytes) override;
    uint8_t flush() override;
    bool write_untouched() const override;
    std::vector<DiskFile> files() const override;
    std::string qemu_options() const override;

    bool writable() const;      // restarted for writing
    pid_t server_pid() const;   // -1 when no server runs
    const ImageChain& chain() const;
    // Why the last request failed, as one line; none after a success.
    const std::optional<std::string>& last_error() const;
    std::string failure() const override { return last_error().value_or(""); }

private:
    QemuNbdImage();
    struct State;
    std::unique_ptr<State> state_;
};

}   // namespace pc
