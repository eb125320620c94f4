// SPDX-License-Identifier: MIT
// COMSPEC from CONFIG.SYS's SHELL=, as MS-DOS's COMMAND.COM sets it: the
// FreeDOS oracle checks the same rule against FreeCOM where the two agree.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pc/dos/config_sys.h"

namespace {

TEST(ConfigSys, ComspecAsTheShellThatSHELLNamesSetsIt) {
    const std::set<std::string> files = {"C:\\COMMAND.COM", "C:\\DOS\\COMMAND.COM", "A:\\COMMAND.COM"};
    auto is_file = [&files](const std::string& path) { return files.count(path) != 0; };
    struct Case {
        const char* config_sys;
        char boot;
        const char* comspec;
    } cases[] = {
        {"", 'C', "C:\\COMMAND.COM"},
        {"FILES=20\r\nBUFFERS=30\r\n", 'A', "A:\\COMMAND.COM"},
        {"SHELL=C:\\DOS\\COMMAND.COM C:\\DOS\\ /P\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        {"SHELL=C:\\DOS\\COMMAND.COM C:\\DOS /E:512 /P\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        // Without a directory parameter COMMAND.COM looks in the boot
        // drive's root, wherever it was started from (FreeCOM takes its own
        // path).
        {"SHELL=C:\\DOS\\COMMAND.COM /P\r\n", 'C', "C:\\COMMAND.COM"},
        // All of CONFIG.SYS in upper case (FreeCOM keeps the case).
        {"shell=c:\\dos\\command.com c:\\dos\\ /p\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        {"  shell = \\dos\\command.com \\dos /p\n", 'C', "C:\\DOS\\COMMAND.COM"},
        {"SHELL=C:\\COMMAND.COM/E:512 C:\\DOS/P\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        {"SHELL=C:\\COMMAND.COM CON C:\\DOS\\ /P\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        // A directory without COMMAND.COM: the root's.
        {"SHELL=C:\\DOS\\COMMAND.COM C:\\NODIR\\ /P\r\n", 'C', "C:\\COMMAND.COM"},
        {"SHELL=C:\\4DOS\\4DOS.COM /P\r\n", 'C', "C:\\4DOS\\4DOS.COM"},
        {"SHELL=4DOS.COM\r\n", 'C', "C:\\4DOS.COM"},
        // The last line counts; other keywords, comments and what follows
        // Ctrl-Z do not.
        {"SHELL=C:\\COMMAND.COM\r\nSHELL=C:\\DOS\\COMMAND.COM C:\\DOS\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
        {"REM SHELL=C:\\X.COM\r\nSHELLHIGH=C:\\X.COM\r\nSHELL=\r\n", 'C', "C:\\COMMAND.COM"},
        {"SHELL=C:\\DOS\\COMMAND.COM C:\\DOS\r\n\x1aSHELL=C:\\X.COM\r\n", 'C', "C:\\DOS\\COMMAND.COM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config_sys);
        EXPECT_EQ(pc::comspec_of(pc::last_shell_line(c.config_sys), c.boot, is_file), c.comspec);
    }
    EXPECT_FALSE(pc::last_shell_line("FILES=20\r\n"));
    EXPECT_FALSE(pc::last_shell_line("SHELL=\r\n"));
}

}   // namespace
