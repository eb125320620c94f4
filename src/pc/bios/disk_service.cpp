// SPDX-License-Identifier: MIT
#include "pc/bios/disk_service.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "pc/bios/kept_sectors.h"
#include "pc/common/reasons.h"
#include "pc/disk/geometry.h"
#include "pc/disk/mapfile.h"
#include "pc/disk/open_disk.h"
#include "platform/byte_order.h"
#include "platform/memory.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

constexpr size_t HOLE_LOOK_BYTES = 4096;

struct AttachedDisk {
    std::string path;
    std::string setting;   // KORVELT_HD0
    std::unique_ptr<Disk> image;
    Chs geometry;   // what 02h and 03h address
    Chs reported;   // what 08h reports
    Chs physical;   // the drive's own, as 48h tells it
    // Sectors a request may reach: the disk's, or a setting's geometry's.
    uint64_t reach = 0;
    uint64_t sectors = 0;   // the disk's: what 42h and 43h reach
    std::optional<RescueMap> map;
    uint8_t floppy_type = 0;   // INT 13h 08h BL; 0 for a hard disk
    std::string geometry_from;
};

std::string setting_name(bool floppy, size_t index) {
    return std::string(floppy ? "KORVELT_FD" : "KORVELT_HD") + char('0' + index);
}

// qemu-img rounds a VHD's size up to a whole geometry of the VHD's own:
// a floppy's a little more than the floppy. Said where that is likely.
std::string vhd_hint(const Disk& image) {
    const std::string format = image.format_name();
    if (format != "fixed VHD" && format != "vpc") return "";
    for (const FloppyFormat& f : FLOPPY_FORMATS) {
        const uint64_t floppy = uint64_t(total_sectors(f.chs)) * SECTOR_SIZE;
        if (image.size() > floppy && image.size() - floppy < floppy / 16) {
            const uint64_t kb = floppy / 1024;
            std::string size = std::to_string(kb) + "K";
            if (kb >= 1000) {
                size = std::to_string(kb / 1000) + "." + std::to_string(kb % 1000);
                while (size.back() == '0') size.pop_back();
                size += "M";
            }
            return " (qemu-img rounds a VHD up to its geometry: for a " + size +
                   " floppy, give it -o force_size=on)";
        }
    }
    return "";
}

std::optional<std::string> attach_drive(const DiskSetting& setting, bool floppy, size_t index,
                                        const DiskOptions& options, AttachedDisk& drive) {
    const std::string name = setting_name(floppy, index);
    std::string why;
    drive.path = setting.path;
    drive.setting = name;
    DiskOptions named = options;
    named.setting = name;
    named.format = setting.format;
    named.opened = setting.image;
    drive.image = open_disk(setting.path, named, why);
    if (!drive.image) return name + ": " + why;
    if (setting.map) {
        drive.map = RescueMap::load(*setting.map, why);
        if (!drive.map) return name + "_MAP: " + why;
    }
    const uint64_t bytes = drive.image->size();
    if (floppy) {
        auto format = floppy_format(bytes);
        if (!format)
            return name + ": " + std::to_string(bytes) + " bytes is no floppy format" +
                   vhd_hint(*drive.image);
        drive.geometry = drive.reported = format->chs;
        drive.reach = total_sectors(format->chs);
        drive.floppy_type = format->drive_type;
        drive.geometry_from = "the floppy format of its size";
        return std::nullopt;
    }
    const uint64_t sectors = bytes / SECTOR_SIZE;
    drive.sectors = sectors;
    if (setting.chs) {
        if (auto wrong = check_hard_disk_geometry(*setting.chs, sectors)) return name + "_CHS: " + *wrong;
        drive.geometry = drive.reported = drive.physical = *setting.chs;
        drive.reach = total_sectors(*setting.chs);
        drive.geometry_from = name + "_CHS";
        return std::nullopt;
    }
    // A first sector the rescue did not read holds no partition table worth
    // guessing from.
    uint8_t sector0[SECTOR_SIZE];
    const uint8_t* table = nullptr;
    if (sectors > 0 && (!drive.map || drive.map->rescued(0, SECTOR_SIZE))) {
        if (drive.image->read(0, sector0, SECTOR_SIZE) != BIOS_OK)
            return name + ": cannot read the first sector of '" + setting.path + "'";
        table = sector0;
    }
    const std::optional<Chs> format = drive.image->format_geometry();
    auto bios = hard_disk_bios_geometry(sectors, table, format);
    if (!bios) return name + ": " + std::to_string(bytes) + " bytes do not hold one whole cylinder";
    drive.geometry = bios->logical;
    drive.reported = bios->reported;
    drive.physical = bios->drive;
    drive.reach = sectors;
    // Where the drive's own geometry came from, for korvelt-inspect.
    const auto from_size = hard_disk_bios_geometry(sectors, nullptr, std::nullopt);
    const auto same = [](const Chs& a, const Chs& b) {
        return a.cylinders == b.cylinders && a.heads == b.heads && a.sectors == b.sectors;
    };
    drive.geometry_from = format && same(bios->drive, *format)                ? "the image format"
                          : from_size && !same(bios->drive, from_size->drive) ? "the partition table"
                                                                              : "the disk's size";
    return std::nullopt;
}

// A request of the disk that failed, with the disk's reason beside its
// status for the program's report; none for a failure of the disk's own.
uint8_t failed(const AttachedDisk& drive, const char* verb, uint8_t status) {
    const std::string why = drive.image->failure();
    if (!why.empty()) reasons().note(drive.setting + ": cannot " + verb + " '" + drive.path + "': " + why);
    return status;
}

// KORVELT_KEEP, and what the sidecars tell of the run.
struct Keeping {
    std::optional<std::string> dir;
    std::string program, operation;
};

// What the sidecar says of the disk a write goes to.
KeptWrite kept_write_of(const AttachedDisk& drive, const Keeping& keeping, uint8_t number) {
    KeptWrite w;
    w.image = drive.path;
    w.setting = drive.setting;
    w.disk_format = drive.image->format_name();
    const std::vector<DiskFile> files = drive.image->files();
    if (!files.empty()) {
        w.device_inode = std::pair<uint64_t, uint64_t>(files[0].device, files[0].inode);
        // Evidence read through a base or an extent is that file's too.
        w.mode = 0777;
        for (const DiskFile& f : files) w.mode &= f.mode;
    }
    w.bios_drive = number;
    w.program = keeping.program;
    w.operation = keeping.operation;
    return w;
}

// A write whose old sectors cannot be kept first is not made; what was
// kept goes again only when the write provably never reached the disk.
uint8_t write_keeping(AttachedDisk& drive, const Keeping& keeping, uint8_t number, const ChsAddress& at,
                      uint64_t lba, uint32_t count, const void* data) {
    const uint64_t offset = lba * SECTOR_SIZE;
    const size_t bytes = size_t(count) * SECTOR_SIZE;
    if (!keeping.dir) return drive.image->write(offset, data, bytes);
    std::vector<uint8_t> old(bytes);
    if (drive.image->read(offset, old.data(), bytes) != BIOS_OK)
        return failed(drive, "read", BIOS_WRITE_FAULT);
    KeptWrite kept_write = kept_write_of(drive, keeping, number);
    kept_write.at = at;
    kept_write.sector_number = lba;
    kept_write.count = count;
    std::string why;
    std::optional<KeptFiles> kept =
        keep_sectors(*keeping.dir, kept_write, old.data(), static_cast<const uint8_t*>(data), bytes, why);
    if (!kept) {
        reasons().note("KORVELT_KEEP: cannot keep sector " + std::to_string(lba) + " of '" + drive.path +
                       "' in '" + *keeping.dir + "': " + why);
        return BIOS_WRITE_FAULT;
    }
    const uint8_t status = drive.image->write(offset, data, bytes);
    if (status != BIOS_OK && drive.image->write_untouched()) drop_kept(*kept);
    return status;
}

// A read of sectors the disk holds, through the rescue map.
uint8_t read_sectors(AttachedDisk& drive, uint64_t lba, uint32_t count, void* buffer) {
    const uint64_t offset = lba * SECTOR_SIZE;
    const size_t bytes = size_t(count) * SECTOR_SIZE;
    // One bad sector fails the whole request. Writes are not refused by the
    // map: it tells what the rescue could not read from the original medium,
    // while the image itself takes writes like any disk.
    if (drive.map && !drive.map->rescued(offset, bytes)) return BIOS_BAD_SECTOR;
    // What the disk knows to read as zeros is not read. A hole is at least
    // a file system block; smaller reads cost less than the look.
    if (bytes >= HOLE_LOOK_BYTES && drive.image->known_zeros(offset, bytes) == bytes) {
        std::memset(buffer, 0, bytes);
        return BIOS_OK;
    }
    if (uint8_t status = drive.image->read(offset, buffer, bytes)) return failed(drive, "read", status);
    return BIOS_OK;
}

// A BIOS returns from a write once the sectors are on the disk: a program
// that reports them written, and a DOS that orders its writes, can rely on
// that.
uint8_t write_sectors(AttachedDisk& drive, const Keeping& keeping, uint8_t number, const ChsAddress& at,
                      uint64_t lba, uint32_t count, const void* data) {
    if (uint8_t status = write_keeping(drive, keeping, number, at, lba, count, data))
        return failed(drive, "write", status);
    if (uint8_t status = drive.image->flush()) return failed(drive, "write", status);
    return BIOS_OK;
}

constexpr uint32_t MOST_BYTES = 0x10000;   // a DMA transfer's reach
constexpr uint8_t EXT_VERSION = 0x30;      // EDD 3.0
// What 48h fills in: the first part of the drive parameter table, since a
// disk image has none of the rest (the controller's ports and the device's
// path on its bus).
enum {
    EDD_SIZE = 0,   // word: the buffer's size in, what was filled in out
    EDD_INFO = 2,   // word
    EDD_CYLINDERS = 4,
    EDD_HEADS = 8,
    EDD_SECTORS = 12,
    EDD_TOTAL = 16,   // qword
    EDD_SECTOR_SIZE = 24,
    EDD_FILLED = 26,
};
constexpr uint16_t EDD_GEOMETRY_VALID = 0x02;
// Cylinders the table's geometry can count; a larger disk's is not valid.
constexpr uint32_t EDD_MAX_CYLINDERS = 0x3FFF;

// 48h as SeaBIOS answers it for a drive that is neither on an IDE
// controller nor on PCI, which is what an image is.
uint8_t drive_parameters(const AttachedDisk& drive, void* buffer) {
    uint8_t* t = static_cast<uint8_t*>(buffer);
    if (!t || get16(t + EDD_SIZE) < EDD_FILLED) return BIOS_BAD_REQUEST;
    const Chs& g = drive.physical;
    const bool valid = drive.sectors <= uint64_t(g.heads) * g.sectors * EDD_MAX_CYLINDERS;
    put16(t + EDD_SIZE, EDD_FILLED);
    put16(t + EDD_INFO, valid ? EDD_GEOMETRY_VALID : 0);
    put32(t + EDD_CYLINDERS, valid ? g.cylinders : EDD_MAX_CYLINDERS);
    put32(t + EDD_HEADS, g.heads);
    put32(t + EDD_SECTORS, g.sectors);
    put64(t + EDD_TOTAL, drive.sectors);
    put16(t + EDD_SECTOR_SIZE, SECTOR_SIZE);
    return BIOS_OK;
}

// 42h, 43h, 44h and 47h by the disk address packet at DS:SI, with SeaBIOS's
// checks in its order: the first sector on the disk, then the count; the
// IDE disk then transfers the sectors up to its end and refuses the next.
// The packet's count becomes what SeaBIOS counts: the sectors read; for a
// write, those written and the one refused, or none when the refused one
// was the request's last (its loop has nothing left to count then).
uint8_t by_sector_number(AttachedDisk& drive, const Keeping& keeping, uint8_t number, uint8_t function,
                         void* packet_pointer) {
    uint8_t* packet = static_cast<uint8_t*>(packet_pointer);
    if (!packet) return BIOS_BAD_REQUEST;
    const uint64_t lba = get64(packet + DAP_LBA);
    if (lba >= drive.sectors) return BIOS_BAD_REQUEST;
    const uint32_t count = get16(packet + DAP_COUNT);
    if (count == 0) return BIOS_OK;
    auto done = [packet](uint32_t sectors, uint8_t status) {
        put16(packet + DAP_COUNT, sectors);
        return status;
    };
    if (count * SECTOR_SIZE > MOST_BYTES) return done(0, BIOS_DMA_BOUNDARY);
    // An IDE disk verifies and seeks without a look at the sectors.
    if (function == BIOS_EXT_VERIFY || function == BIOS_EXT_SEEK) return BIOS_OK;
    void* buffer = far_target(get32(packet + DAP_BUFFER));
    if (!buffer) return done(0, BIOS_BAD_REQUEST);
    const uint32_t there = uint32_t(std::min<uint64_t>(count, drive.sectors - lba));
    uint8_t status = 0;
    if (function == BIOS_EXT_READ) {
        status = read_sectors(drive, lba, there, buffer);
    } else {
        // The place in the sidecar is the one 02h and 03h give the sector,
        // sector 0 where they cannot reach it.
        ChsAddress at{};
        if (lba < drive.reach)
            if (auto place = lba_to_chs(drive.geometry, uint32_t(lba))) at = *place;
        status = write_sectors(drive, keeping, number, at, lba, there, buffer);
    }
    if (status) return done(0, status);
    if (there == count) return BIOS_OK;
    if (function == BIOS_EXT_READ) return done(there, BIOS_BAD_TRACK);
    return done(there + 1 == count ? 0 : there + 1, BIOS_BAD_TRACK);
}

// The extensions of INT 13h, as SeaBIOS answers them for a hard disk; a
// floppy has none of them.
void extended_request(AttachedDisk& drive, const Keeping& keeping, uint8_t number, cpu_regs& r) {
    auto finish = [&r](uint8_t status) {
        set_hi(r.ax, status);
        r.carry = status != BIOS_OK;
    };
    if (number < FIRST_HARD_DISK) return finish(BIOS_BAD_REQUEST);
    switch (reg_hi(r.ax)) {
        case BIOS_EXT_CHECK:
            r.bx = EXT_CHECK_ANSWER;
            r.cx = EXT_SUBSET_ACCESS | EXT_SUBSET_REMOVABLE | EXT_SUBSET_EDD;
            finish(BIOS_OK);
            set_hi(r.ax, EXT_VERSION);
            return;
        // A fixed disk locks, and its medium never changes.
        case BIOS_EXT_LOCK:
        case BIOS_EXT_MEDIA_CHANGED: return finish(BIOS_OK);
        case BIOS_EXT_EJECT: return finish(BIOS_NOT_REMOVABLE);
        case BIOS_EXT_PARAMS: return finish(drive_parameters(drive, r.ptr));
        default: return finish(by_sector_number(drive, keeping, number, reg_hi(r.ax), r.ptr));
    }
}

}   // namespace

struct DiskService::State {
    std::array<std::optional<AttachedDisk>, 2> floppies;
    std::array<std::optional<AttachedDisk>, 4> hard_disks;
    Keeping keeping;

    AttachedDisk* find(uint8_t number) {
        if (number < floppies.size()) return floppies[number] ? &*floppies[number] : nullptr;
        size_t i = size_t(number) - FIRST_HARD_DISK;
        if (number >= FIRST_HARD_DISK && i < hard_disks.size())
            return hard_disks[i] ? &*hard_disks[i] : nullptr;
        return nullptr;
    }

    template <size_t N>
    static uint8_t present(const std::array<std::optional<AttachedDisk>, N>& drives) {
        uint8_t n = 0;
        for (const auto& d : drives) n += d ? 1 : 0;
        return n;
    }
};

DiskService::DiskService() : state_(std::make_unique<State>()) {}
DiskService::~DiskService() = default;

std::optional<std::string> DiskService::attach(const BiosSettings& config) {
    // The drives attached before let go of their images first: their locks
    // would stand in the way of opening the same images again.
    state_ = std::make_unique<State>();
    auto next = std::make_unique<State>();
    // BIOS drive numbers are consecutive: a second drive without a first
    // would not be found where DOS looks for it.
    DiskOptions options;
    options.lock_wait = config.lock_wait;
    options.reference_dirs = config.reference_dirs;
    options.own_files = config.own_files;
    auto attach_all = [&](const auto& settings, auto& drives, bool floppy) -> std::optional<std::string> {
        for (size_t i = 0; i < settings.size(); ++i) {
            if (!settings[i]) continue;
            if (i > 0 && !settings[i - 1])
                return setting_name(floppy, i) + ": needs " + setting_name(floppy, i - 1);
            drives[i].emplace();
            if (auto wrong = attach_drive(*settings[i], floppy, i, options, *drives[i])) return wrong;
        }
        return std::nullopt;
    };
    if (auto wrong = attach_all(config.floppies, next->floppies, true)) return wrong;
    if (auto wrong = attach_all(config.hard_disks, next->hard_disks, false)) return wrong;
    next->keeping = Keeping{config.keep, config.exe_name, config.operation};
    state_ = std::move(next);
    return std::nullopt;
}

void DiskService::int13(cpu_regs& r) {
    const uint8_t function = reg_hi(r.ax);
    const uint8_t count = reg_lo(r.ax);
    const uint8_t number = reg_lo(r.dx);
    auto finish = [&r](uint8_t status) {
        set_hi(r.ax, status);
        r.carry = status != BIOS_OK;
    };
    const bool extension = function >= BIOS_EXT_CHECK && function <= BIOS_EXT_MEDIA_CHANGED;
    if (!extension && function != BIOS_RESET && function != BIOS_READ && function != BIOS_WRITE &&
        function != BIOS_PARAMS)
        return finish(BIOS_BAD_REQUEST);
    const bool transfer = function == BIOS_READ || function == BIOS_WRITE;
    if (transfer) set_lo(r.ax, 0);   // sectors transferred, until they are
    AttachedDisk* drive = state_->find(number);
    if (!drive) return finish(BIOS_NOT_READY);
    if (extension) return extended_request(*drive, state_->keeping, number, r);
    if (function == BIOS_RESET) return finish(BIOS_OK);

    if (function == BIOS_PARAMS) {
        const Chs& g = drive->reported;
        const uint32_t max_cylinder = g.cylinders - 1;
        r.cx = chs_cx(max_cylinder, g.sectors);
        const bool floppy = number < FIRST_HARD_DISK;
        r.dx = reg_pair(uint8_t(g.heads - 1),
                        floppy ? State::present(state_->floppies) : State::present(state_->hard_disks));
        if (floppy) r.bx = drive->floppy_type;
        set_lo(r.ax, 0);
        return finish(BIOS_OK);
    }

    const ChsAddress at = chs_of_request(r.cx, r.dx);
    if (count == 0 || r.ptr == nullptr) return finish(BIOS_BAD_REQUEST);
    // A request may run on over heads and cylinders, never past the disk.
    // The cylinder that 08h keeps back is addressed like any other.
    auto lba = chs_to_lba(drive->geometry, at);
    if (!lba || *lba + count > drive->reach) return finish(BIOS_SECTOR_NOT_FOUND);

    const uint8_t status = function == BIOS_READ
                               ? read_sectors(*drive, *lba, count, r.ptr)
                               : write_sectors(*drive, state_->keeping, number, at, *lba, count, r.ptr);
    if (status) return finish(status);
    set_lo(r.ax, count);
    finish(BIOS_OK);
}

std::optional<DriveFacts> DiskService::facts(uint8_t drive) const {
    AttachedDisk* d = state_->find(drive);
    if (!d) return std::nullopt;
    return DriveFacts{d->path, d->image->format_name(), d->image->size(), d->reported, d->geometry_from};
}

std::optional<Chs> DiskService::geometry(uint8_t drive) const {
    AttachedDisk* d = state_->find(drive);
    if (!d) return std::nullopt;
    return d->geometry;
}

}   // namespace pc
