// The emulated DOS: drives and letters, file systems, handles, the DTA and
// searches, TRUENAME, the absolute read, version, clock and environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pc/config.h"
#include "platform/regs.h"

namespace pc {

class DosKernel {
public:
    DosKernel();
    ~DosKernel();
    // Assigns drive letters and attaches RAM and host drives; disks are
    // reached through the vector table's slot 13h. On a bad setting, the
    // line to report.
    std::optional<std::string> boot(const Config& config);
    // INT 25h, both calling forms.
    void int25(cpu_regs& r);
    // Rolls back files still open; called at the process exit.
    void shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pc
