// SPDX-License-Identifier: MIT
// Why a request of the program failed, in words. A failure reaches the
// program as a BIOS status or a DOS error, in registers as on a real PC;
// its reason, where the host or the machine gave one ("Read-only file
// system", "the server closed the connection", a BPB that does not hold
// up), travels beside it here, as one line in the setting-error form:
//
//     KORVELT_HD0: cannot write 'dos.img': Read-only file system
//
// The part of the machine that knows the reason notes it; the vector
// table brackets each request the program makes; the console tells the
// reason of the last failed one before the program's next text on the
// error stream, and forgets it when the program writes standard output
// instead, having gone on without a report. A bad sector of the disk's own
// (a mapfile's bad area) has no reason: the program's message says it all.
#pragma once

#include <optional>
#include <string>

namespace pc {

class Reasons {
public:
    // During a request: the first line counts, since what fails after it
    // in the same request follows from it. Outside any request (the
    // machine's start), a line is dropped.
    void note(std::string line);
    // The program's requests, nested ones counted: a request that failed
    // leaves what was noted during it, or nothing, as the pending reason.
    void begin();
    void end(bool failed);
    // The pending reason, once.
    std::optional<std::string> take();
    void forget() { pending_.reset(); }

private:
    int depth_ = 0;
    std::optional<std::string> noted_, pending_;
};

// The machine's one store of reasons.
Reasons& reasons();

}   // namespace pc
