// SPDX-License-Identifier: MIT
// COMSPEC as a real DOS sets it at boot: CONFIG.SYS's SHELL= names the
// shell, and the shell sets COMSPEC when it starts. The rule is MS-DOS's
// COMMAND.COM (MS-DOS 6.22's help on COMMAND; its 4.0 source):
//
// - DOS upper-cases all of CONFIG.SYS before it reads it; the last SHELL=
//   line counts; a line ends at LF, the file at Ctrl-Z.
// - COMMAND.COM takes its directory parameter, the first parameter that is
//   no switch and no device, as the directory of COMSPEC's COMMAND.COM,
//   when a COMMAND.COM is there; else, and without one, the boot drive's
//   \COMMAND.COM, wherever SHELL= found it.
// - Another shell is taken by its path.
// - A path without a drive is on the boot drive, from its root.
//
// FreeCOM differs: it keeps the parameter's case, and without a usable
// directory parameter takes the path it was started by.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

struct ShellLine {
    std::string program;               // as written, upper case
    std::vector<std::string> params;   // split at blanks; a switch keeps its '/'
};

// The last SHELL= line of a CONFIG.SYS text; none without one.
std::optional<ShellLine> last_shell_line(std::string_view config_sys);

// COMSPEC for the boot drive `boot` (a letter) and that line; `is_file`
// tells whether a DOS path names a file.
std::string comspec_of(const std::optional<ShellLine>& shell, char boot,
                       const std::function<bool(const std::string&)>& is_file);

}   // namespace pc
