#include "pc/disk/mapped_reads.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace pc {

namespace {

// Where a fault in a guarded copy goes: set only while one runs.
thread_local sigjmp_buf* volatile guard = nullptr;
struct sigaction before_ours;

void on_bus_error(int signal, siginfo_t* info, void* context) {
    if (sigjmp_buf* to = guard) siglongjmp(*to, 1);
    // Not a copy of ours: the fault comes again when this returns, and
    // meets what was there before.
    (void)signal, (void)info, (void)context;
    ::sigaction(SIGBUS, &before_ours, nullptr);
}

bool catch_bus_errors() {
    static bool installed = false;
    if (installed) return true;
    struct sigaction ours {};
    ours.sa_sigaction = on_bus_error;
    // Not blocked while it runs, so that leaving it by siglongjmp needs
    // no signal mask put back: no system call for each copy.
    ours.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    installed = ::sigaction(SIGBUS, &ours, &before_ours) == 0;
    return installed;
}

// memcpy, false when the file under `from` turned out shorter.
bool guarded_copy(void* to, const void* from, size_t bytes) {
    sigjmp_buf here;
    if (sigsetjmp(here, 0) != 0) {
        guard = nullptr;
        return false;
    }
    guard = &here;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, bytes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard = nullptr;
    return true;
}

uint64_t page_size() {
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

}   // namespace

MappedReads::~MappedReads() { reset(); }

void MappedReads::reset() {
    if (map_) ::munmap(map_, length_);
    map_ = nullptr;
    next_ = UINT64_MAX;
    run_ = 0;
    dropped_ = 0;
}

bool MappedReads::read(int fd, uint64_t offset, void* buffer, size_t bytes) {
    // A read that goes on where the last ended, or past it (the BIOS reads
    // no holes), continues the run; any other starts one.
    if (offset < next_) reset();
    const bool streaming = run_ >= RUN_BEFORE_MAPPING;
    run_ += bytes;
    next_ = offset + bytes;
    if (!streaming || refused_ || offset > size_ || bytes > size_ - offset) return false;
    if (!map_ && !map(fd, offset)) return false;
    if (!guarded_copy(buffer, map_ + offset, bytes)) {
        ::munmap(map_, length_);
        map_ = nullptr;
        refused_ = true;
        return false;
    }
    if (offset >= dropped_ + DROP_STEP) {
        // On a boundary of the step: the page cache's large folios lie on
        // boundaries of their size, and one cut through would be faulted in
        // again.
        const uint64_t to = offset / DROP_STEP * DROP_STEP;
        ::madvise(map_ + dropped_, size_t(to - dropped_), MADV_DONTNEED);
        dropped_ = to;
    }
    return true;
}

bool MappedReads::map(int fd, uint64_t offset) {
    const uint64_t page = page_size();
    const uint64_t length = (size_ + page - 1) / page * page;
    void* at = length == size_t(length) && catch_bus_errors()
                   ? ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    if (at == MAP_FAILED) {
        refused_ = true;
        return false;
    }
    map_ = static_cast<uint8_t*>(at);
    length_ = size_t(length);
    ::madvise(map_, length_, MADV_SEQUENTIAL);
    dropped_ = offset / DROP_STEP * DROP_STEP;
    return true;
}

}   // namespace pc
