// SPDX-License-Identifier: MIT
#include "pc/common/report.h"

#include <unistd.h>

namespace pc {

void show_safely(std::string& text, std::FILE* stream) {
    if (!isatty(fileno(stream))) return;
    for (char& c : text)
        if (is_control(static_cast<unsigned char>(c))) c = '?';
}

void report(std::string line) {
    show_safely(line, stderr);
    std::fprintf(stderr, "korvelt: %s\n", line.c_str());
}

}   // namespace pc
