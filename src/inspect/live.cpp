// SPDX-License-Identifier: MIT
#include "inspect/live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootread/bootread.h"
#include "frame/frame.h"
#include "frame/state.h"
#include "ops/ops.h"
#include "pc/board/machine.h"
#include "pc/common/unique_fd.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "snapshot/snapshot.h"

namespace inspect {

namespace {

std::string dos_error(int code) {
    switch (code) {
        case DOS_FILE_NOT_FOUND:
        case DOS_NO_MORE_FILES: return "no such file";
        case DOS_PATH_NOT_FOUND: return "no such directory or drive";
        case DOS_ACCESS_DENIED: return "access denied";
        default: {
            char text[32];
            snprintf(text, sizeof text, "DOS error %02Xh", unsigned(code));
            return text;
        }
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = to_upper(c);
    return s;
}

}   // namespace

void start_logic(const pc::Config& config) {
    logic_reset();
    running_dos = dos_version();
    if (running_dos_major() < 3)
        throw Failure("DOS " + std::to_string(reg_lo(running_dos)) + "." +
                      std::to_string(reg_hi(running_dos)) + ": korvelt needs DOS 3.0 or later");
    work_buf = dos_alloc(WORK_BUF_SIZE);
    if (!work_buf) throw Failure("out of memory");
    saved_dta = dos_get_dta();
    static std::string self;
    self = upper(config.self ? *config.self : "Z:\\KORVELT");
    program_name = self.c_str();
}

void reset_command_state() {
    memset(&current_rec, 0, sizeof current_rec);
    memset(&stored_rec, 0, sizeof stored_rec);
    memset(check_file_name, 0, sizeof check_file_name);
    target_drive = -1;
    default_file[0] = 'x';
    dos_set_dta(saved_dta);
}

Target resolve_target(const std::optional<std::string>& file, const std::optional<std::string>& drive) {
    if (drive) {
        const char c = drive->empty() ? 0 : (*drive)[0];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            throw Failure("'" + *drive + "' is not a drive letter");
        target_drive = int16_t(to_upper(c) - 'A');
    }
    if (file) {
        char expanded[FILE_NAME_SIZE] = {0};
        if (int error = full_path(file->c_str(), expanded))
            throw Failure("'" + *file + "' is not a DOS path: " + dos_error(error));
        memcpy(check_file_name, expanded, FILE_NAME_SIZE);
        check_file_name[FILE_NAME_SIZE - 1] = '\0';
    }
    Target t;
    t.drive = resolve_drive();
    t.file = choose_check_file(t.drive);
    return t;
}

CheckFile read_dos_file(const std::string& dos_path) {
    CheckFile f;
    f.name = dos_path;
    // The search tells why a file cannot be had, and its length.
    const int searched = find_into_buf(dos_path.c_str(), ATTR_ANY_FILE);
    const uint32_t length = get32(find_buf + FIND_SIZE);
    dos_set_dta(saved_dta);
    if (searched != 0) throw Failure("cannot read " + dos_path + ": " + dos_error(searched));
    const int handle = dos_open_read(dos_path.c_str());
    if (handle == -1) throw Failure("cannot read " + dos_path + ": DOS refuses to open it");
    const int got = dos_read(handle, &f.rec, RECORD_SIZE);
    const int closed = dos_close(handle);
    if (got == -1 || closed == -1) throw Failure("cannot read " + dos_path + ": DOS reports a read error");
    f.length = length;
    return f;
}

CheckFile read_host_file(const std::string& path) {
    CheckFile f;
    f.name = path;
    f.host = true;
    pc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) throw Failure("cannot read " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure("cannot read " + path + ": not a regular file");
    f.length = uint64_t(st.st_size);
    size_t have = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&f.rec);
    while (have < RECORD_SIZE) {
        const ssize_t n = ::read(fd.get(), bytes + have, RECORD_SIZE - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + path + ": " + strerror(errno));
        if (n == 0) break;
        have += size_t(n);
    }
    return f;
}

LiveSector0 read_live_sector_0(uint8_t drive) {
    LiveSector0 s;
    memset(&current_rec.bios_drive, 0, 4);
    set_abs_packet(0, 1, s.bytes);
    extended_read.seen = 0;
    hook_int13(1);
    s.read = read_boot_sector(drive) == 0;
    hook_int13(0);
    if (s.read) place_extended_read();
    s.bios_drive = current_rec.bios_drive;
    s.cyl = current_rec.bios_cyl;
    s.head = current_rec.bios_head;
    s.sect = current_rec.bios_sect;
    memset(&current_rec.bios_drive, 0, 4);
    return s;
}

std::optional<pc::Chs> bios_geometry(uint8_t drive) {
    uint8_t ch = 0, cl = 0, dh = 0;
    if (bios_drive_params(drive, &ch, &cl, &dh) != BIOS_OK) return std::nullopt;
    pc::Chs g{uint32_t(packed_cylinder(ch, cl)) + 1, uint32_t(dh) + 1, packed_sector(cl)};
    if (g.sectors == 0) return std::nullopt;
    return g;
}

uint8_t read_sector(uint8_t drive, const pc::Chs& geometry, uint32_t lba, uint8_t* out) {
    std::optional<pc::ChsAddress> at = pc::lba_to_chs(geometry, lba);
    if (!at) return BIOS_SECTOR_NOT_FOUND;
    return bios_disk(BIOS_READ, drive, uint16_t(at->head), uint16_t(at->cylinder), uint8_t(at->sector), 1,
                     out);
}

namespace {

// The search over sectors in the order the disk is read: each sector's
// start compared with the code, and whether it begins a checksum record,
// whose next two sectors then hold what it recorded, no virus's copy.
struct Search {
    const uint8_t* code;
    size_t size;
    uint32_t skip;
    pc::Chs geometry;
    uint32_t after_header = 0;   // sectors still inside the last record seen
    std::optional<Found> found;

    void sector(uint32_t lba, const uint8_t* bytes) {
        const bool in_record = after_header > 0;
        if (after_header) --after_header;
        if (memcmp(bytes, header_text, HEADER_TEXT_SIZE) == 0) after_header = RECORD_SECTORS - 1;
        if (found || in_record || lba == skip || memcmp(bytes, code, size) != 0) return;
        if (auto at = pc::lba_to_chs(geometry, lba)) found = Found{lba, *at};
    }
    void gap() { after_header = 0; }
};

Search* search;

void on_track(uint16_t cylinder, uint16_t head, uint8_t status) {
    if (status != BIOS_OK) return search->gap();
    const pc::Chs& g = search->geometry;
    const uint32_t first = (uint32_t(cylinder) * g.heads + head) * g.sectors;
    uint8_t sector[SECTOR_SIZE];
    for (uint32_t s = 0; s < g.sectors; ++s) {
        // The track lies after the two sectors the scan carries.
        far_copy(sector, work_buf + (RECORD_SECTORS - 1 + s) * SECTOR_SIZE, SECTOR_SIZE);
        search->sector(first + s, sector);
    }
}

int on_cylinder(uint16_t) { return search->found ? 1 : 0; }

}   // namespace

std::optional<Found> find_elsewhere(uint8_t drive, const uint8_t* code, size_t size, uint32_t sector_number) {
    std::optional<pc::Chs> g = bios_geometry(drive);
    if (!g) return std::nullopt;
    // The whole disk: INT 13h 08h leaves out a hard disk's last cylinder,
    // which 02h still reads and a virus may keep what it moved in. CHS
    // reaches 1024 cylinders.
    if (auto facts = pc::machine().disks.facts(drive)) {
        const uint64_t track = uint64_t(g->heads) * g->sectors * SECTOR_SIZE;
        const uint64_t cylinders = std::min<uint64_t>((facts->bytes + track - 1) / track, 1024);
        g->cylinders = std::max<uint32_t>(g->cylinders, uint32_t(cylinders));
    }
    Search s{code, size, sector_number, *g, 0, std::nullopt};
    if (drive == FIRST_HARD_DISK) {
        // The scan keeps the newest valid record it passes in stored_rec.
        const check_record kept = stored_rec;
        search = &s;
        scan_watcher watcher = {on_track, nullptr, on_cylinder, 1};
        scan_hard_disk_0({uint16_t(g->cylinders - 1), uint16_t(g->heads - 1), uint16_t(g->sectors)}, watcher);
        search = nullptr;
        stored_rec = kept;
        return s.found;
    }
    uint8_t sector[SECTOR_SIZE];
    const uint64_t end = pc::total_sectors(*g);
    for (uint32_t lba = 0; lba < end && !s.found; ++lba) {
        if (read_sector(drive, *g, lba, sector) == BIOS_OK)
            s.sector(lba, sector);
        else
            s.gap();
    }
    return s.found;
}

}   // namespace inspect
