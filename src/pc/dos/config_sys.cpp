// SPDX-License-Identifier: MIT
#include "pc/dos/config_sys.h"

#include <algorithm>
#include <array>

#include "pc/dos/dos_names.h"

namespace pc {

namespace {

// Finds the SHELL= line that counts in a CONFIG.SYS text and works out the COMSPEC path from it.
// last_shell_line cuts that line into a program and its parameters, and comspec_of turns the
// result into a path. The parser upper-cases the text first, so the later comparisons with
// COMMAND.COM and the device names can be exact.
constexpr char END_OF_FILE = 0x1A;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What SYSINIT takes between a keyword and its value.
bool is_delimiter(char c) { return is_blank(c) || c == '='; }

std::string_view trimmed_start(std::string_view s, bool (*skip)(char)) {
    size_t n = 0;
    while (n < s.size() && skip(s[n])) ++n;
    return s.substr(n);
}

// One closing colon is dropped before the comparison, so CON and CON: both match.
bool is_device(std::string name) {
    if (!name.empty() && name.back() == ':') name.pop_back();
    static const std::array<const char*, 12> devices = {"CON",  "AUX",  "PRN",  "NUL",  "COM1", "COM2",
                                                        "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    for (const char* d : devices)
        if (name == d) return true;
    return false;
}

// From the boot drive's root when the path names no drive or no root.
std::string on_boot_drive(const std::string& path, char boot) {
    if (path.size() >= 2 && path[1] == ':') return path;
    // With boot drive C, DOS\X.COM becomes C:\DOS\X.COM, and an empty path becomes C:\.
    return std::string(1, boot) + ":" + (path.empty() || path[0] != '\\' ? "\\" : "") + path;
}

std::string file_name_of(const std::string& path) {
    const size_t at = path.find_last_of("\\:");
    return at == std::string::npos ? path : path.substr(at + 1);
}

}   // namespace

std::optional<ShellLine> last_shell_line(std::string_view text) {
    text = text.substr(0, std::min(text.find(END_OF_FILE), text.size()));
    std::optional<ShellLine> found;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string line;
        // A CR becomes a blank because is_blank does not know it; the CR of a CR LF line end would
        // otherwise stick to the last parameter.
        for (char c : text.substr(0, end)) line += c == '\r' ? ' ' : char(dos_upper(uint8_t(c)));
        // The line is dropped before the keyword test, so the continue below still moves on; the
        // clamp covers a last line without LF.
        text.remove_prefix(std::min(end + 1, text.size()));

        std::string_view rest = trimmed_start(line, is_blank);
        const std::string_view keyword = "SHELL";
        if (rest.substr(0, keyword.size()) != keyword || rest.size() == keyword.size() ||
            !is_delimiter(rest[keyword.size()]))
            continue;
        rest = trimmed_start(rest.substr(keyword.size()), is_delimiter);
        // The program ends at a blank or at its first switch.
        size_t program_end = 0;
        while (program_end < rest.size() && !is_blank(rest[program_end]) && rest[program_end] != '/')
            ++program_end;
        ShellLine shell;
        shell.program = std::string(rest.substr(0, program_end));
        rest.remove_prefix(program_end);
        while (!(rest = trimmed_start(rest, is_blank)).empty()) {
            // Starting at 1 keeps a leading slash in the parameter and takes at least one
            // character each pass: /E:512/P gives /E:512 and /P.
            size_t n = 1;
            while (n < rest.size() && !is_blank(rest[n]) && rest[n] != '/') ++n;
            shell.params.emplace_back(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        if (!shell.program.empty()) found = shell;
    }
    return found;
}

std::string comspec_of(const std::optional<ShellLine>& shell, char boot,
                       const std::function<bool(const std::string&)>& is_file) {
    const std::string root_shell = std::string(1, boot) + ":\\COMMAND.COM";
    if (!shell) return root_shell;
    if (file_name_of(shell->program) != "COMMAND.COM") return on_boot_drive(shell->program, boot);
    for (const std::string& param : shell->params) {
        if (param[0] == '/' || is_device(param)) continue;
        std::string dir = on_boot_drive(param, boot);
        const char last = dir.back();
        const std::string named = dir + (last == '\\' || last == ':' ? "" : "\\") + "COMMAND.COM";
        // The first parameter that gets here decides alone: when no COMMAND.COM is there, later
        // parameters are not tried.
        return is_file(named) ? named : root_shell;
    }
    return root_shell;
}

}   // namespace pc
