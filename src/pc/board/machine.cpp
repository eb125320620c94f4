// SPDX-License-Identifier: MIT
#include "pc/board/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pc/board/room_settings.h"
#include "pc/board/warnings.h"
#include "pc/common/reasons.h"
#include "pc/common/report.h"
#include "pc/cpu/memory_limit.h"
#include "pc/cpu/trace.h"
#include "pc/disk/open_disk.h"
#include "pc/disk/ram_block_device.h"
#include "pc/host/host_drive.h"
#include "platform/byte_order.h"
#include "platform/dos.h"

namespace pc {

namespace {

std::unique_ptr<Machine>& the_machine() {
    static std::unique_ptr<Machine> m;
    return m;
}

// The program's first request for a disk: what it decides before (its
// DOS version test, its usage text) is the same on every machine. Here a
// machine without a disk ends the run as a malformed setting does, and any
// other says what it booted (machine_warnings).
void need_a_disk() {
    Machine& m = machine();
    if (!m.starting) return;
    m.starting = false;
    if (!has_a_disk(m)) {
        report("no disk is set: set KORVELT_HD0 or KORVELT_FD0");
        end_process(1);
    }
    for (const std::string& line : machine_warnings(m)) report(line);
}

// The DOS functions that reach for a drive's files.
bool reaches_a_drive(uint8_t function) {
    return function == DOS_CREATE || function == DOS_OPEN || function == DOS_ATTRIBUTES ||
           function == DOS_FIND_FIRST;
}

void bios_disk_service(cpu_regs& r) {
    need_a_disk();
    machine().disks.int13(r);
}
void bios_keyboard_service(cpu_regs& r) { machine().keyboard.int16(r); }
void dos_functions(cpu_regs& r) {
    if (reaches_a_drive(reg_hi(r.ax))) need_a_disk();
    machine().dos.int21(r);
}
void dos_absolute_read(cpu_regs& r) {
    need_a_disk();
    machine().dos.int25(r);
}

// "sector 63", "logical sectors 0-3".
std::string sectors(const std::string& what, uint64_t first, uint32_t count) {
    if (count == 0) return "no " + what + "s";
    if (count == 1) return what + " " + std::to_string(first);
    return what + "s " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// The sectors of a disk address packet, read once the request returned:
// the count is then what the BIOS transferred.
std::string packet_sectors(const void* packet) {
    if (!packet) return "no packet";
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    return sectors("sector", get64(p + DAP_LBA), get16(p + DAP_COUNT));
}

// A DOS name as the program passed it.
std::string quoted(const void* text) {
    if (!text) return "no name";
    std::string out = "\"";
    const char* c = static_cast<const char*>(text);
    for (size_t i = 0; c[i] && i < 128; ++i) out += c[i] >= ' ' && c[i] < 0x7F ? c[i] : '?';
    return out + "\"";
}

std::string slot(uint8_t n, int_vector v) {
    char text[16];
    snprintf(text, sizeof text, "slot %02Xh ", n);
    return text + quoted(v.name);
}

// The sectors a disk request reaches, and the names and handlers DOS
// requests carry.
std::string trace_details(uint8_t n, const cpu_regs& in, const cpu_regs& out) {
    switch (n) {
        case INT_DISK: {
            const uint8_t function = reg_hi(in.ax);
            if (function == BIOS_EXT_READ || function == BIOS_EXT_WRITE) return packet_sectors(in.ptr);
            if (function != BIOS_READ && function != BIOS_WRITE) return {};
            std::optional<Chs> g = machine().disks.geometry(reg_lo(in.dx));
            if (!g) return "no such drive";
            std::optional<uint32_t> lba = chs_to_lba(*g, chs_of_request(in.cx, in.dx));
            if (!lba) return "outside the geometry";
            return sectors("sector", *lba, reg_lo(in.ax));
        }
        case INT_ABS_READ: {
            std::optional<AbsoluteRead> request = absolute_read_of(in);
            return request ? sectors("logical sector", request->first, request->count) : "";
        }
        case INT_DOS:
            switch (reg_hi(in.ax)) {
                case DOS_CREATE:
                case DOS_OPEN:
                case DOS_ATTRIBUTES:
                case DOS_FIND_FIRST: return quoted(in.ptr);
                case DOS_TRUENAME: return quoted(in.ptr) + (out.carry ? "" : " is " + quoted(out.es_di));
                case DOS_FAT32:
                    if (reg_lo(in.ax) != DOS_FAT32_ABSOLUTE || in.cx != ABS_PACKET_FORM) return {};
                    if (std::optional<AbsoluteRead> request = absolute_read_of(in))
                        return sectors("logical sector", request->first, request->count) + " of " +
                               char('A' + reg_lo(in.dx) - 1) + ":" +
                               (in.si & ABSOLUTE_WRITE ? ", written" : "");
                    return {};
                case DOS_SET_VECTOR: return slot(reg_lo(in.ax), in.vector);
                case DOS_GET_VECTOR: return slot(reg_lo(in.ax), out.vector);
            }
    }
    return {};
}

std::optional<RamDevices> open_ram_drive(const std::string& path, std::string& error) {
    const Config& config = machine().config;
    DiskOptions options;
    options.lock_wait = config.lock_wait;
    options.reference_dirs = config.reference_dirs;
    options.own_files = config.own_files;
    for (const auto& [letter, image_path] : config.ram_drives)
        if (image_path == path) {
            options.setting = std::string("KORVELT_RAMDRIVE_") + letter;
            if (auto format = config.ram_formats.find(letter); format != config.ram_formats.end())
                options.format = format->second;
        }
    // A volume image in any format, as a disk's: never a qcow2 read as raw.
    std::shared_ptr<Disk> image = open_disk(path, options, error);
    if (!image) return std::nullopt;
    return RamDevices{std::make_unique<RamBlockDevice>(image, options.setting, path),
                      std::make_unique<RamBlockDevice>(image, options.setting, path)};
}

}   // namespace

// A RAM drive is a disk of its own; a host directory is none.
bool has_a_disk(const Machine& m) {
    if (!m.config.ram_drives.empty()) return true;
    for (const auto& disk : m.config.floppies)
        if (disk) return true;
    for (const auto& disk : m.config.hard_disks)
        if (disk) return true;
    return false;
}

Machine& machine() {
    auto& m = the_machine();
    if (!m) m = std::make_unique<Machine>();
    return *m;
}

std::optional<std::string> boot_machine(const Config& config, const MachineOptions& options) {
    Machine& m = machine();
    m.config = config;
    set_free_memory(options.free_memory);
    if (auto error = m.disks.attach(bios_settings(m.config))) return error;
    // The trace is emptied only now that it is known to be none of the
    // disks' files.
    if (config.trace) {
        struct stat st;
        if (::fstat(config.trace->get(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::ftruncate(config.trace->get(), 0) != 0)
            return "KORVELT_TRACE: cannot empty it: " + std::string(std::strerror(errno));
        trace().start(config.trace, trace_details);
    }
    ivt().set(INT_DISK, {bios_disk_service, "BIOS disk"});
    ivt().set(INT_KEYBOARD, {bios_keyboard_service, "BIOS keyboard"});
    ivt().set(INT_DOS, {dos_functions, "DOS functions"});
    ivt().set(INT_TERMINATE, {process_exit, "process exit"});
    ivt().set(INT_ABS_READ, {dos_absolute_read, "DOS absolute read"});
    if (options.before_dos) options.before_dos();
    auto host = [filter = options.host_drive_filter, own = m.config.own_files](
                    const std::string& path, bool read_only, const HostAlias& alias, std::string& error) {
        std::unique_ptr<FileSystem> drive = open_host_drive(path, read_only, alias, error, own);
        if (drive && filter) drive = filter(std::move(drive));
        return drive;
    };
    return m.dos.boot(dos_settings(m.config), DriveOpeners{open_ram_drive, host});
}

void reset_machine() {
    // The old machine lets go of its images before a new one may take them.
    the_machine().reset();
    the_machine() = std::make_unique<Machine>();
    reset_ivt();
    set_free_memory(MachineOptions().free_memory);
    trace().stop();
    reasons() = Reasons();
}

}   // namespace pc
