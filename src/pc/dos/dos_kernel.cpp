// SPDX-License-Identifier: MIT
#include "pc/dos/dos_kernel.h"

#include <array>
#include <cstring>

#include "pc/cpu/ivt.h"
#include "pc/dos/config_sys.h"
#include "pc/dos/dos_clock.h"
#include "pc/dos/dos_files.h"
#include "pc/dos/dos_level.h"
#include "pc/dos/dos_search.h"
#include "pc/dos/drive_letters.h"
#include "pc/dos/truename.h"
#include "pc/fat/fat_file_system.h"
#include "platform/byte_order.h"
#include "platform/memory.h"
#include "platform/pc_constants.h"

namespace pc {

namespace {

// The default DTA: the 128 bytes at PSP:0080h.
constexpr size_t DEFAULT_DTA_SIZE = 128;

// INT 25h errors: AH a BIOS-like status, AL a driver error code.
constexpr uint16_t ABS_UNKNOWN_UNIT = 0x0201;
constexpr uint16_t ABS_GENERAL_FAILURE = 0x020C;

constexpr uint32_t OLD_FORM_LIMIT = 0xFFFF;

// INT 21h 7305h's errors are FreeDOS's: MS-DOS 7.10 documents none.
constexpr uint16_t DOS_INVALID_PARAMETER = 0x0057;

// As much of CONFIG.SYS as DOS reads: its buffer is one segment.
constexpr size_t CONFIG_SYS_LIMIT = 0xFFFF;

// The driver error code that goes with a BIOS status.
uint16_t abs_error(uint8_t status) {
    switch (status) {
        case BIOS_WRITE_PROTECTED: return 0x0300;
        case BIOS_SECTOR_NOT_FOUND: return 0x0408;
        case BIOS_BAD_SECTOR: return 0x1004;   // data error
        case BIOS_CONTROLLER_FAILED: return 0x200C;
        case BIOS_SEEK_FAILED: return 0x4006;
        case BIOS_NOT_READY: return 0x8002;
        default: return ABS_GENERAL_FAILURE;
    }
}

}   // namespace

struct DosKernel::State {
    DosSettings config;
    DriveTable drives;
    FileTable files;   // after the drives: handles go first
    std::array<uint8_t, DEFAULT_DTA_SIZE> default_dta{};
    void* dta = nullptr;
    std::string comspec;
    ComspecSource comspec_source = ComspecSource::boot_drive_root;
};

namespace {

// The boot drive's CONFIG.SYS as the DOS reads it at boot; none where it
// cannot be read.
std::optional<std::string> read_config_sys(DriveTable& drives, FileTable& files) {
    int handle = -1;
    const std::string path = std::string(1, char('A' + drives.boot)) + ":\\CONFIG.SYS";
    if (files.open_read(drives, path, handle) != 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    int n = 0;
    while (text.size() < CONFIG_SYS_LIMIT && (n = files.read(handle, chunk, sizeof chunk)) > 0)
        text.append(chunk, size_t(n));
    files.close(handle);
    if (n < 0) return std::nullopt;
    return text.substr(0, CONFIG_SYS_LIMIT);
}

}   // namespace

DosKernel::DosKernel() : state_(std::make_unique<State>()) { state_->dta = state_->default_dta.data(); }

DosKernel::~DosKernel() = default;

std::optional<std::string> DosKernel::boot(const DosSettings& config, const DriveOpeners& open) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.dta = s.default_dta.data();
    s.config = config;
    DriveTable& drives = s.drives;
    FatOpener fat12_16 = open_fat_volume;
    FatOpener with_fat32 = [](std::unique_ptr<BlockDevice> device) {
        return open_fat_volume(std::move(device), FatTypes::with_fat32);
    };
    const bool fat32 = dos_level(config.dos_major, config.dos_minor).fat32;
    if (auto error = assign_drives(config, fat32 ? with_fat32 : fat12_16, open, drives)) return error;

    if (config.boot_drive) {
        drives.boot = *config.boot_drive - 'A';
        if (!drives.get(drives.boot))
            return std::string("KORVELT_BOOT: there is no drive ") + *config.boot_drive + ":";
        drives.boot_why = "KORVELT_BOOT names it";
    } else {
        // C: when a hard disk gave it, else A:, also when there is no A:
        // (then whatever needs the boot drive fails as on a drive not ready).
        const Drive* c = drives.get(2);
        drives.boot = c && c->kind == DriveKind::hard_disk ? 2 : 0;
        drives.boot_why = "no hard disk gives a drive C:";
        for (const PartitionSeen& p : drives.partitions)
            if (drives.boot == 2 && p.letter == 2)
                drives.boot_why = p.variable + (p.extent.entry ? "'s first DOS partition" : "'s volume") +
                                  " gives drive C:";
    }
    drives.current = drives.boot;

    // The directory is not looked up: DOS reads no volume before a program
    // asks, and a directory that is not there fails relative names as a
    // removed one would.
    if (config.cwd) {
        std::string text = *config.cwd;
        // "C:" alone is the root of C:.
        if (text.size() == 2) text += '\\';
        DosPath path;
        uint8_t error = parse_dos_path(drives, text, false, path);
        if (error == DOS_PATH_NOT_FOUND && !drives.get(path.drive))
            return "KORVELT_CWD: there is no drive " + text.substr(0, 2);
        if (error) return "KORVELT_CWD: '" + *config.cwd + "' is not a valid directory name";
        drives.get(path.drive)->cwd = path.parts;
        drives.current = path.drive;
    }

    // The shell CONFIG.SYS names sets COMSPEC as it starts; the host's
    // setting stands in for a SET in AUTOEXEC.BAT, and spares the reads.
    if (config.comspec) {
        s.comspec = *config.comspec;
        s.comspec_source = ComspecSource::host;
        return std::nullopt;
    }
    std::optional<ShellLine> shell;
    if (std::optional<std::string> text = read_config_sys(drives, s.files)) shell = last_shell_line(*text);
    auto is_file = [this](const std::string& path) {
        uint16_t attrib = 0;
        return attributes(path.c_str(), attrib) == 0 && !(attrib & (ATTR_DIRECTORY | ATTR_VOLUME));
    };
    s.comspec = comspec_of(shell, char('A' + drives.boot), is_file);
    s.comspec_source = shell ? ComspecSource::config_sys : ComspecSource::boot_drive_root;
    return std::nullopt;
}

std::optional<AbsoluteRead> absolute_read_of(const cpu_regs& r) {
    // The packet form is taken on every version: a DOS before 3.31 would
    // read 65535 sectors into a buffer that cannot hold them.
    if (r.cx == ABS_PACKET_FORM) {
        const uint8_t* packet = static_cast<const uint8_t*>(r.ptr);
        if (!packet) return std::nullopt;
        return AbsoluteRead{get32(packet + ABS_PACKET_SECTOR), get16(packet + ABS_PACKET_COUNT),
                            far_target(get32(packet + ABS_PACKET_BUFFER))};
    }
    return AbsoluteRead{r.dx, r.cx, r.ptr};
}

void DosKernel::int21(cpu_regs& r) {
    State& s = *state_;
    auto done = [&r](uint8_t error) {
        r.carry = error != 0;
        if (error) r.ax = error;
    };
    // A transfer gives a count or -1 alone; DOS tells a handle that is not
    // open from a transfer that failed.
    auto transferred = [&](int n, uint8_t failure) {
        if (n >= 0) {
            r.ax = uint16_t(n);
            return done(DOS_OK);
        }
        done(s.files.is_open(r.bx) ? failure : uint8_t(DOS_INVALID_HANDLE));
    };
    int handle = -1;
    auto opened = [&](uint8_t error) {
        if (!error) r.ax = uint16_t(handle);
        done(error);
    };
    const char* name = static_cast<const char*>(r.ptr);
    const uint8_t al = reg_lo(r.ax);
    switch (reg_hi(r.ax)) {
        case DOS_SELECT_DRIVE:
            select_drive(reg_lo(r.dx));
            // The number of drive letters: LASTDRIVE reaches Z:, the program's
            // drive.
            set_lo(r.ax, uint8_t(DRIVE_COUNT));
            return;
        case DOS_GET_DRIVE: set_lo(r.ax, current_drive()); return;
        case DOS_SET_DTA: set_dta(r.ptr); return;
        case DOS_SET_VECTOR: ivt().set(al, r.vector); return;
        case DOS_GET_DTA: r.ptr = dta(); return;
        case DOS_GET_VERSION: r.ax = version(); return;
        case DOS_BOOT_DRIVE:
            if (al != 0x05) break;
            set_lo(r.dx, uint8_t(boot_drive() + 1));
            return;
        case DOS_GET_VECTOR: r.vector = ivt().get(al); return;
        case DOS_CREATE:
            // CX, the attributes, is not looked at: a new file gets the archive
            // bit alone, a file cut to zero keeps its own (dos_files.h).
            return opened(create(name, handle));
        case DOS_OPEN:
            // Reading only: this DOS writes a file through create alone.
            return opened((al & 0x07) != 0 ? uint8_t(DOS_ACCESS_DENIED) : open_read(name, handle));
        case DOS_CLOSE: return done(close(r.bx));
        case DOS_READ: return transferred(read(r.bx, r.ptr, r.cx), DOS_READ_FAULT);
        case DOS_WRITE: return transferred(write(r.bx, r.ptr, r.cx), DOS_GENERAL_FAILURE);
        case DOS_EXIT:
            shutdown();
            // A jump to the terminate address, not a request.
            ivt().call(INT_TERMINATE, r);
            return;
        case DOS_ATTRIBUTES:
            if (al != 0x00) break;
            return done(attributes(name, r.cx));
        case DOS_FIND_FIRST: return done(find_first(name, r.cx));
        case DOS_FIND_NEXT: return done(find_next());
        case DOS_FILE_TIME:
            if (al != 0x00) break;
            return done(file_time(r.bx, r.cx, r.dx));
        case DOS_TRUENAME:
            if (!r.es_di) return done(DOS_PATH_NOT_FOUND);
            return done(truename(name, static_cast<char*>(r.es_di)));
        case DOS_FAT32:
            if (al != DOS_FAT32_ABSOLUTE || !dos_level(s.config.dos_major, s.config.dos_minor).fat32) break;
            return extended_absolute(r);
    }
    done(DOS_INVALID_FUNCTION);
}

namespace {

// The sectors of an absolute read or write on `drive`: AX 0 and no carry,
// or the carry and the error code in AX.
void absolute_transfer(const Drive& drive, const AbsoluteRead& request, bool write, cpu_regs& r) {
    r.carry = true;
    if (request.count == 0) {
        r.carry = false;
        return;
    }
    if (!request.buffer) {
        r.ax = ABS_GENERAL_FAILURE;
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(request.buffer);
    if (uint8_t status = write ? drive.sectors->write(request.first, request.count, buffer)
                               : drive.sectors->read(request.first, request.count, buffer)) {
        r.ax = abs_error(status);
        return;
    }
    r.ax = 0;
    r.carry = false;
}

}   // namespace

void DosKernel::int25(cpu_regs& r) {
    auto fail = [&r](uint16_t ax) {
        r.ax = ax;
        r.carry = true;
    };
    const Drive* drive = state_->drives.get(reg_lo(r.ax));
    if (!drive) note_missing_drive(state_->drives, reg_lo(r.ax));
    // A host drive is a network drive: it has no sectors to read.
    if (!drive || !drive->sectors) return fail(ABS_UNKNOWN_UNIT);

    // From DOS 4.0 on a 16-bit sector number cannot reach all of a large
    // volume, so DOS refuses the old form there; MS-DOS 7.10 refuses both
    // forms on a FAT32 drive, whose sectors 7305h reads (FreeDOS reads its
    // sector 0 all the same).
    if (r.cx != ABS_PACKET_FORM && state_->config.dos_major >= 4 && drive->total_sectors > OLD_FORM_LIMIT)
        return fail(ABS_UNKNOWN_MEDIA);
    if (drive->fat32) return fail(ABS_UNKNOWN_MEDIA);
    std::optional<AbsoluteRead> request = absolute_read_of(r);
    if (!request) return fail(ABS_GENERAL_FAILURE);
    absolute_transfer(*drive, *request, false, r);
}

void DosKernel::extended_absolute(cpu_regs& r) {
    r.carry = true;
    if (r.cx != ABS_PACKET_FORM || (r.si & ~ABSOLUTE_MODE_BITS)) {
        r.ax = DOS_INVALID_PARAMETER;
        return;
    }
    const uint8_t letter = reg_lo(r.dx);
    const Drive* drive = letter == 0 ? nullptr : state_->drives.get(letter - 1);
    if (!drive) {
        r.ax = ABS_UNKNOWN_MEDIA;
        return;
    }
    std::optional<AbsoluteRead> request = absolute_read_of(r);
    if (!drive->sectors || !request) {
        r.ax = ABS_GENERAL_FAILURE;
        return;
    }
    absolute_transfer(*drive, *request, r.si & ABSOLUTE_WRITE, r);
    if (r.carry) r.ax = ABS_GENERAL_FAILURE;
}

void DosKernel::shutdown() { state_->files.roll_back_all(); }

uint16_t DosKernel::version() const {
    return uint16_t(state_->config.dos_major | state_->config.dos_minor << 8);
}

void* DosKernel::dta() const { return state_->dta; }

void DosKernel::set_dta(void* dta) { state_->dta = dta; }

uint8_t DosKernel::find_first(const char* path, uint16_t attrib) {
    if (!path) return DOS_PATH_NOT_FOUND;
    return pc::search_first(state_->drives, path, attrib, static_cast<uint8_t*>(state_->dta));
}

// The entry a search for the name alone finds, whatever its attributes.
uint8_t DosKernel::attributes(const char* path, uint16_t& attrib) {
    if (!path || strpbrk(path, "*?")) return DOS_FILE_NOT_FOUND;
    uint8_t found[FIND_BUFFER_SIZE] = {};
    uint8_t error = pc::search_first(state_->drives, path, ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY, found);
    if (error) return error == DOS_NO_MORE_FILES ? uint8_t(DOS_FILE_NOT_FOUND) : error;
    attrib = found[FIND_ATTRIB];
    return DOS_OK;
}

uint8_t DosKernel::find_next() { return pc::search_next(state_->drives, static_cast<uint8_t*>(state_->dta)); }

uint8_t DosKernel::current_drive() const { return uint8_t(state_->drives.current); }

void DosKernel::select_drive(uint8_t drive) {
    if (state_->drives.get(drive)) state_->drives.current = drive;
}

uint8_t DosKernel::boot_drive() const { return uint8_t(state_->drives.boot); }

uint8_t DosKernel::truename(const char* name, char out[128]) const {
    if (!name) return DOS_FILE_NOT_FOUND;
    std::string text;
    if (uint8_t error = pc::truename(state_->drives, name, text)) return error;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

uint8_t DosKernel::open_read(const char* path, int& handle) {
    if (!path) return DOS_FILE_NOT_FOUND;
    return state_->files.open_read(state_->drives, path, handle);
}

uint8_t DosKernel::create(const char* path, int& handle) {
    if (!path) return DOS_FILE_NOT_FOUND;
    return state_->files.create(state_->drives, path, clock_now(state_->config.clock), handle);
}

int DosKernel::read(int handle, void* buffer, uint16_t count) {
    return state_->files.read(handle, buffer, count);
}

int DosKernel::write(int handle, const void* buffer, uint16_t count) {
    return state_->files.write(handle, buffer, count);
}

uint8_t DosKernel::close(int handle) { return state_->files.close(handle); }

uint8_t DosKernel::file_time(int handle, uint16_t& time, uint16_t& date) const {
    return state_->files.file_time(handle, time, date);
}

ComspecSource DosKernel::comspec_source() const { return state_->comspec_source; }

const DriveTable& DosKernel::drives() const { return state_->drives; }

const char* DosKernel::getenv(const char* name) const {
    if (name && strcmp(name, "COMSPEC") == 0) return state_->comspec.c_str();
    return nullptr;
}

}   // namespace pc
