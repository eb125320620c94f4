// SPDX-License-Identifier: MIT
// korvelt-archive: a whole collection of disk images recorded once and
// checked again, each image with the install and the test of korvelt on a
// machine of its own, none of them ever written. One JSON line per image;
// the lines of runs on several machines make one result when put together.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "archive/catalogue.h"
#include "archive/commands.h"

namespace {

const char USAGE[] =
    "Usage: korvelt-archive COMMAND [OPTIONS] CATALOGUE [IMAGE|DIRECTORY]...\n"
    "\n"
    "  record CATALOGUE IMAGE|DIRECTORY...   record each disk, the catalogue made when new\n"
    "  check CATALOGUE [IMAGE|DIRECTORY]...  check images against their entries, all without one\n"
    "  list CATALOGUE                        the images the catalogue records, one a line\n"
    "  summary [FILE]...                     the table of check lines, read from files or standard input\n"
    "\n"
    "  -j N             N images at once (default: one a processor)\n"
    "  --from FILE      the images named in FILE, one a line (- for standard input)\n"
    "  --resume         record: go on with the last record run, without recording again what it did\n"
    "  --resume FILE    check: leave out the images whose lines FILE holds, and count them\n"
    "  -0, --null       list: the names ended by NUL, for xargs -0 and parallel -0\n"
    "\n"
    "One JSON line per image on standard output; on a terminal a progress bar and a table.\n"
    "Exit status of check: 0 every image the same, 1 changed or another disk, 2 an image\n"
    "that could not be checked. Images are never written. See korvelt-archive(1).\n";

int fail(const std::string& line) {
    fprintf(stderr, "korvelt-archive: %s\n", line.c_str());
    return 2;
}

bool parse_jobs(const char* text, unsigned& out) {
    char* end = nullptr;
    const unsigned long n = strtoul(text, &end, 10);
    if (!*text || *end || n == 0 || n > 4096) return false;
    out = unsigned(n);
    return true;
}

}   // namespace

int main(int argc, char** argv, char** envp) {
    archive::Arguments a;
    a.envp = envp;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return fflush(stdout) == 0 ? 0 : 2;
        }
        if (arg == "--version") {
            printf("korvelt-archive %s, for KORVELT checksum files of Mar 10, 1992\n", KORVELT_VERSION);
            return fflush(stdout) == 0 ? 0 : 2;
        }
        if (a.command.empty() && arg[0] != '-') {
            if (arg != "record" && arg != "check" && arg != "list" && arg != "summary")
                return fail("unknown command '" + arg + "' (korvelt-archive --help tells more)");
            a.command = arg;
        } else if (arg == "-j" || arg == "--jobs") {
            if (!more || !parse_jobs(argv[++i], a.jobs))
                return fail(arg + " needs a number of images from 1");
        } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2 && arg[2] != '-') {
            if (!parse_jobs(arg.c_str() + 2, a.jobs)) return fail("-j needs a number of images from 1");
        } else if (arg == "--from") {
            if (!more) return fail("--from needs a file");
            a.from.push_back(argv[++i]);
        } else if (arg == "--resume") {
            if (a.command == "check") {
                if (!more) return fail("check --resume needs the file of the lines an earlier check wrote");
                a.resume_file = argv[++i];
            } else {
                a.resume = true;
            }
        } else if (arg == "-0" || arg == "--null") {
            a.null = true;
        } else if (arg == "--") {
            for (++i; i < argc; ++i) a.operands.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail("unknown option " + arg + " (korvelt-archive --help tells more)");
        } else {
            a.operands.push_back(arg);
        }
    }
    if (a.command.empty()) return fail("no command given (korvelt-archive --help tells more)");
    if (a.resume && a.command != "record") return fail("--resume belongs to record and check");
    if (a.null && a.command != "list") return fail("-0 belongs to list");
    try {
        if (a.command == "record") return archive::run_record(a);
        if (a.command == "check") return archive::run_check(a);
        if (a.command == "list") return archive::run_list(a);
        return archive::run_summary(a);
    } catch (const archive::Stop& stop) {
        return fail(stop.what());
    }
}
