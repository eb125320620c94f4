// SPDX-License-Identifier: MIT
// What the machine says of itself as the program starts: the partitions
// the configured DOS gives no letter and the volumes it cannot reach
// through the BIOS geometry, each as one line naming the disk, the entry,
// its type and what would change it. The run goes on as it would without.
#pragma once

#include <string>
#include <vector>

#include "pc/board/machine.h"

namespace pc {

std::vector<std::string> machine_warnings(const Machine& m);

}   // namespace pc
