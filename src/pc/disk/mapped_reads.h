// Reads of one file that follow each other, copied out of a mapping of it.
// A scan reads a disk track by track, 31.5 KiB a time: one pread each costs
// more in its call than the kernel's copy of the track does, while a
// mapping costs a page fault for every large page-cache folio and one
// copy in user space, as fast as the memory. A mapping is made once reads
// have followed each other for a while; what the reads have passed is let
// go as they go on, so that the resident set grows by a window, not by the
// file. A file cut short under the mapping is a fault (SIGBUS) that the
// copy catches: the caller's pread then reports the short read, as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

class MappedReads {
public:
    // The first `size` bytes of a file, read through a descriptor the
    // caller keeps.
    explicit MappedReads(uint64_t size) : size_(size) {}
    ~MappedReads();
    MappedReads(const MappedReads&) = delete;
    MappedReads& operator=(const MappedReads&) = delete;

    // Copies `bytes` at `offset` into `buffer` and returns true when reads
    // have followed each other long enough and the mapping served it;
    // false when the caller reads for itself (and the read counts towards
    // the run all the same).
    bool read(int fd, uint64_t offset, void* buffer, size_t bytes);
    // Forgets the run and lets go of the mapping, as a read elsewhere does.
    void reset();

    // Reads in order before the mapping serves them.
    static constexpr uint64_t RUN_BEFORE_MAPPING = 1u << 20;
    // What the reads have passed is let go of in steps of this size.
    static constexpr uint64_t DROP_STEP = 1u << 20;

private:
    bool map(int fd, uint64_t offset);

    uint64_t size_;
    uint8_t* map_ = nullptr;
    size_t length_ = 0;
    uint64_t next_ = UINT64_MAX;   // where the last read ended
    uint64_t run_ = 0;             // bytes read in order up to next_
    uint64_t dropped_ = 0;         // mapped pages before this are let go
    bool refused_ = false;         // no mapping could be had or used: none again
};

}   // namespace pc
