// SPDX-License-Identifier: MIT
// The emergency scan over a hard disk from the input: every track read
// through the BIOS, the two sectors carried from one good track to the next,
// one track that cannot be read, the candidate test at each sector
// boundary. The record it keeps must be the one a plain reading of the scan
// rules picks. Every question is answered no, so nothing is written.
//
// Input: one byte whose low 7 bits name the track that cannot be read (0:
// none, else the track number plus one) and whose top bit asks for the
// records' sums to be made right, then the disk from sector 0 on; sectors past
// the input read as zeros. The scan writes its banner and progress to the
// console: run with -close_fd_mask=3 to keep them out of the way.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/logic_run.h"
#include "kit/faults.h"
#include "ops/ops.h"
#include "pc/board/machine.h"
#include "pc/settings/config.h"
#include "record/check_record.h"

namespace {

constexpr uint32_t CYLINDERS = 8, HEADS = 2, SECTORS = 17;
constexpr uint32_t TRACKS = CYLINDERS * HEADS;
constexpr size_t TRACK_BYTES = SECTORS * SECTOR_SIZE;
constexpr size_t DISK_BYTES = TRACKS * TRACK_BYTES;
// In the first byte: every record on the disk gets its sum made right
// before the scan, so that most of them are candidates worth keeping.
constexpr uint8_t SEALED = 0x80;

// The record the scan rules keep, read straight from the disk's bytes.
check_record expected_record(const std::vector<uint8_t>& disk, uint32_t bad_track) {
    check_record kept{};
    std::vector<uint8_t> window(2 * SECTOR_SIZE + TRACK_BYTES, 0);
    for (uint32_t track = 0; track < TRACKS; ++track) {
        if (track == bad_track) continue;
        memcpy(window.data() + 2 * SECTOR_SIZE, disk.data() + track * TRACK_BYTES, TRACK_BYTES);
        for (uint32_t i = 0; i < SECTORS;) {
            check_record candidate;
            memcpy(&candidate, window.data() + i * SECTOR_SIZE, RECORD_SIZE);
            const bool valid = memcmp(&candidate, header_text, HEADER_TEXT_SIZE + 1) == 0 &&
                               verify_record(&candidate) && candidate.bios_drive == 0x80;
            if (valid && (get32(kept.stamp) == 0 || get32(candidate.stamp) > get32(kept.stamp)))
                kept = candidate;
            i += valid ? 3 : 1;
        }
        memmove(window.data(), window.data() + TRACK_BYTES, 2 * SECTOR_SIZE);
    }
    return kept;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keys_at_end_of_input();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static int fd = memfd_create("hd0", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<uint8_t> disk(DISK_BYTES, 0);
    memcpy(disk.data(), data + 1, size - 1 < DISK_BYTES ? size - 1 : DISK_BYTES);
    if (data[0] & SEALED) {
        for (size_t at = 0; at + RECORD_SIZE <= DISK_BYTES; at += SECTOR_SIZE)
            if (memcmp(&disk[at], header_text, HEADER_TEXT_SIZE + 1) == 0)
                seal_record((check_record*)&disk[at]);
    }
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, disk.data(), DISK_BYTES, 0) != ssize_t(DISK_BYTES))
        abort();
    const uint32_t track_byte = data[0] & ~SEALED;
    const uint32_t bad_track = track_byte ? track_byte - 1 : TRACKS;
    kit::faults().clear();   // the rules of one input only
    if (bad_track < TRACKS) kit::faults().add({kit::DiskOp::read, 0x80, 1, bad_track * SECTORS, 0x10, true});

    pc::Config config;
    config.hard_disks[0] = pc::DiskSetting{path, {}, pc::Chs{CYLINDERS, HEADS, SECTORS}};
    if (!pc::boot_machine(config, kit::fault_options())) {
        fuzz::run_logic(do_emergency);
        const check_record expected = expected_record(disk, bad_track);
        if (memcmp(&stored_rec, &expected, RECORD_SIZE) != 0) __builtin_trap();
    }
    pc::reset_machine();
    return 0;
}
