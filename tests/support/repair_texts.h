// SPDX-License-Identifier: MIT
// What the two repairs write around their questions, as the tests expect it.
#pragma once

#include <string>

namespace test {

inline const std::string NO_WRITE = "-> No write!\n";
inline const std::string MBR_WRITTEN = "-> Master boot record written to disk.\n";
inline const std::string BOOT_WRITTEN = "-> Boot record written to disk.\n";
inline const std::string REBOOT =
    "\n-----------------------------------------\n"
    "        Now reboot the system ... \n"
    "-----------------------------------------\n\n\a";

}   // namespace test
