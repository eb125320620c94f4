// SPDX-License-Identifier: MIT
#include "pc/disk/image_reader.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pc/disk/format_map.h"
#include "pc/disk/image_locks.h"
#include "pc/disk/map_tables.h"
#include "pc/disk/mapped_reads.h"
#include "platform/pc_constants.h"

namespace pc {

struct ImageReader::State {
    std::unique_ptr<QemuNbdImage> qemu;   // started at the handover; holds the chain
    std::unique_ptr<FormatMap> map;       // none once qemu-nbd serves the disk
    std::vector<int> locked;              // the files whose shared locks are ours
    // A scan's reads of each file the map reads, as a raw image's are.
    struct Stream {
        int fd;
        MappedReads reads;
    };
    std::vector<std::unique_ptr<Stream>> streams;
    std::optional<std::string> error;
    bool qemu_answered = false;   // the last request went to qemu-nbd

    // From now on qemu-nbd reads the disk. Our locks stay for its reads,
    // which they do not hinder, until a write needs them gone.
    void hand_over() {
        map.reset();
        streams.clear();
    }
    bool read_data(const Stretch& part, uint8_t* to) {
        for (auto& stream : streams)
            if (stream->fd == part.fd && stream->reads.read(part.fd, part.at, to, size_t(part.bytes)))
                return true;
        return read_padded(part.fd, part.at, to, size_t(part.bytes));
    }
    void unlock() {
        for (int fd : locked) {
            ::flock(fd, LOCK_UN);
            release_qemu_locks(fd);
        }
        locked.clear();
    }
};

ImageReader::ImageReader() : state_(std::make_unique<State>()) {}
ImageReader::~ImageReader() = default;

std::unique_ptr<Disk> ImageReader::open(ImageChain chain, const ImageFormat& format,
                                        const QemuNbdOptions& options, std::string& error) {
    const bool mapped =
        format.name == "qcow2" || format.name == "vdi" || format.name == "vhdx" || format.name == "vmdk";
    if (!mapped || chain.nodes.size() != 1)
        return QemuNbdImage::open(std::move(chain), format, options, error);
    std::unique_ptr<ImageReader> reader(new ImageReader());
    State& s = *reader->state_;
    // The locks qemu-nbd would take for reading, on the image and a VMDK
    // descriptor's extents, before the tables are read: what the map
    // finds is then what stays.
    for (const ChainFile& f : chain.files) {
        if (f.role != "image" && f.role != "extent") continue;
        if (!lock_within(f.fd.get(), LOCK_SH, options.lock_wait)) {
            const std::string why = errno == EWOULDBLOCK ? "in use by another process" : std::strerror(errno);
            s.unlock();
            error = "cannot open '" + chain.files[0].path + "': " + why;
            return nullptr;
        }
        s.locked.push_back(f.fd.get());
        s.streams.push_back(std::unique_ptr<State::Stream>(
            new State::Stream{f.fd.get(), MappedReads(uint64_t(f.st.st_size))}));
    }
    s.map = open_format_map(chain, format.name);
    if (!s.map) {
        s.unlock();
        return QemuNbdImage::open(std::move(chain), format, options, error);
    }
    QemuNbdOptions deferred = options;
    deferred.deferred_size = s.map->size();
    deferred.before_writing = [&s] {
        s.hand_over();
        s.unlock();
    };
    s.qemu = QemuNbdImage::open(std::move(chain), format, deferred, error);
    if (!s.qemu) return nullptr;
    return reader;
}

uint64_t ImageReader::size() const { return state_->qemu->size(); }
std::optional<Chs> ImageReader::format_geometry() const { return state_->qemu->format_geometry(); }
std::string ImageReader::format_name() const { return state_->qemu->format_name(); }
bool ImageReader::write_untouched() const { return state_->qemu->write_untouched(); }
std::vector<DiskFile> ImageReader::files() const { return state_->qemu->files(); }
std::string ImageReader::qemu_options() const { return state_->qemu->qemu_options(); }
bool ImageReader::handed_over() const { return !state_->map; }

std::optional<std::string> ImageReader::last_error() const {
    return state_->qemu_answered ? state_->qemu->last_error() : state_->error;
}

uint8_t ImageReader::read(uint64_t offset, void* buffer, size_t bytes) {
    State& s = *state_;
    s.error.reset();
    s.qemu_answered = !s.map;
    if (!s.map) return s.qemu->read(offset, buffer, bytes);
    if (offset > s.map->size() || bytes > s.map->size() - offset) {
        s.error = "a read beyond its end";
        return BIOS_BAD_SECTOR;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        const Stretch part = s.map->find(offset, bytes);
        if (part.kind == Stretch::ASK_QEMU) {
            s.hand_over();
            s.qemu_answered = true;
            return s.qemu->read(offset, p, bytes);
        }
        if (part.kind == Stretch::ZEROS) {
            std::memset(p, 0, part.bytes);
        } else if (!s.read_data(part, p)) {
            s.error = std::strerror(errno);
            return BIOS_BAD_SECTOR;
        }
        p += part.bytes;
        offset += part.bytes;
        bytes -= size_t(part.bytes);
    }
    return BIOS_OK;
}

uint64_t ImageReader::known_zeros(uint64_t offset, uint64_t bytes) {
    State& s = *state_;
    if (!s.map) return s.qemu->known_zeros(offset, bytes);
    const uint64_t size = s.map->size();
    if (offset >= size) return 0;
    bytes = std::min(bytes, size - offset);
    uint64_t zeros = 0;
    while (zeros < bytes) {
        const Stretch part = s.map->find(offset + zeros, bytes - zeros);
        if (part.kind != Stretch::ZEROS) break;
        zeros += part.bytes;
    }
    return zeros;
}

uint8_t ImageReader::write(uint64_t offset, const void* buffer, size_t bytes) {
    // qemu-nbd takes every write; it calls back for our locks just before
    // it starts for writing.
    state_->qemu_answered = true;
    return state_->qemu->write(offset, buffer, bytes);
}

uint8_t ImageReader::flush() {
    state_->qemu_answered = true;
    return state_->qemu->flush();
}

}   // namespace pc
