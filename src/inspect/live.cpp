// SPDX-License-Identifier: MIT
#include "inspect/live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/frame.h"
#include "frame/state.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "pc/common/unique_fd.h"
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
    work_buf = static_cast<uint8_t*>(dos_alloc(WORK_BUF_SIZE));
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
    const int searched = find_first(dos_path.c_str(), ATTR_ANY_FILE);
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

std::optional<Found> find_in_cylinder_0(uint8_t drive, const uint8_t* code, size_t size,
                                        uint32_t sector_number) {
    std::optional<pc::Chs> g = bios_geometry(drive);
    if (!g) return std::nullopt;
    const uint32_t end = g->heads * g->sectors;
    std::vector<uint8_t> sectors(size_t(end) * SECTOR_SIZE);
    std::vector<bool> read(end);
    for (uint32_t lba = 0; lba < end; ++lba)
        read[lba] = read_sector(drive, *g, lba, sectors.data() + size_t(lba) * SECTOR_SIZE) == BIOS_OK;
    const auto at = [&](uint32_t lba) { return sectors.data() + size_t(lba) * SECTOR_SIZE; };
    for (uint32_t lba = 0; lba < end; ++lba) {
        if (lba == sector_number || !read[lba] || memcmp(at(lba), code, size) != 0) continue;
        // A checksum file on the disk holds the sectors it recorded: that copy is no virus's.
        bool in_record = false;
        for (uint32_t back = 1; back < RECORD_SECTORS && back <= lba; ++back)
            in_record =
                in_record || (read[lba - back] && memcmp(at(lba - back), header_text, HEADER_TEXT_SIZE) == 0);
        if (!in_record) return Found{lba, *pc::lba_to_chs(*g, lba)};
    }
    return std::nullopt;
}

}   // namespace inspect
