// SPDX-License-Identifier: MIT
// korvelt-inspect: what a checksum file holds, what changed since it was
// made and why, and what korvelt -e would find, on the emulated PC the
// environment describes. It reads through the same DOS and BIOS services
// as korvelt, never writes to a disk, never asks and never waits.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "inspect/commands.h"
#include "pc/board/machine.h"
#include "pc/board/process.h"
#include "pc/common/reasons.h"

namespace {

using inspect::Failure;

const char USAGE[] =
    "Usage: korvelt-inspect COMMAND [--json] [ARGUMENTS]\n"
    "\n"
    "  show [file] [drive]          every field of a checksum file, decoded\n"
    "  show --live [drive]          the drive's boot record and master boot record as they are now\n"
    "  check [--quick] [file] [drive]\n"
    "                               the test's comparisons with the live system, and what changed\n"
    "  compare FILE-A FILE-B        two checksum files, field by field\n"
    "  scan                         what korvelt -e would find on hard disk 0\n"
    "  machine                      the emulated PC the environment describes\n"
    "  show-kept DIR                the sectors KORVELT_KEEP kept\n"
    "\n"
    "A file is a DOS path, or a host path after --host. --json writes one JSON document;\n"
    "--hex shows whole sectors (show, check), --full long diffs uncut (check, compare).\n"
    "Exit status: 0 nothing changed, 1 changes found, 2 the check could not be made.\n"
    "See korvelt-inspect(1).\n";

const char VERSION[] = "korvelt-inspect, for KORVELT checksum files of Mar 10, 1992\n";

struct Command {
    const char* name;
    int (*run)(inspect::Report&, const inspect::Options&);
    bool needs_machine;
    bool needs_a_disk;   // the live drive: refused, as korvelt's operations are, without a disk
};

const Command COMMANDS[] = {
    {"show", inspect::run_show, true, false},       {"check", inspect::run_check, true, true},
    {"compare", inspect::run_compare, true, false}, {"scan", inspect::run_scan, true, false},
    {"machine", inspect::run_machine, true, false}, {"show-kept", inspect::run_show_kept, false, false},
};

bool write_out(const std::string& text) {
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
}

// The one line of a check that could not be made, after the machine's
// reason where it gave one, as korvelt writes it; in JSON also a document
// that says so, so that a script reading standard output learns it.
int fail(const std::string& line, const char* command, bool json,
         const std::optional<std::string>& reason = std::nullopt) {
    if (json) {
        inspect::json::Value doc = inspect::json::Value::object();
        doc.set("format", inspect::json::Value::of(1));
        doc.set("command", command ? inspect::json::Value::of(command) : inspect::json::Value());
        doc.set("status", inspect::json::Value::of(2));
        doc.set("error", inspect::json::Value::of(line));
        doc.set("reason", reason ? inspect::json::Value::of(*reason) : inspect::json::Value());
        write_out(inspect::json::write(doc));
    }
    if (reason) fprintf(stderr, "korvelt-inspect: %s\n", reason->c_str());
    fprintf(stderr, "korvelt-inspect: %s\n", line.c_str());
    return 2;
}

}   // namespace

int main(int argc, char** argv, char** envp) {
    inspect::Options options;
    options.envp = envp;
    const Command* command = nullptr;
    std::string unknown;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return write_out(USAGE) ? 0 : 2;
        if (a == "--version") return write_out(VERSION) ? 0 : 2;
        if (a == "--json") {
            options.json = true;
        } else if (a == "--quick") {
            options.quick = true;
        } else if (a == "--live") {
            options.live = true;
        } else if (a == "--hex") {
            options.hex = true;
        } else if (a == "--full") {
            options.full = true;
        } else if (a == "--host") {
            if (i + 1 == argc)
                unknown = "--host needs a path";
            else
                options.args.push_back({argv[++i], true});
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            unknown = "unknown option " + a;
        } else if (!command) {
            for (const Command& c : COMMANDS)
                if (a == c.name) command = &c;
            if (!command) unknown = "unknown command '" + a + "'";
        } else {
            options.args.push_back({a, false});
        }
    }
    const char* name = command ? command->name : nullptr;
    if (!unknown.empty() || !command)
        return fail((unknown.empty() ? std::string("no command given") : unknown) +
                        " (korvelt-inspect --help tells more)",
                    name, options.json);
    const std::string chosen = name;
    if (options.quick && chosen != "check") return fail("--quick belongs to check", name, options.json);
    if (options.live && chosen != "show") return fail("--live belongs to show", name, options.json);
    if (options.hex && chosen != "show" && chosen != "check")
        return fail("--hex belongs to show and check", name, options.json);
    if (options.full && chosen != "check" && chosen != "compare")
        return fail("--full belongs to check and compare", name, options.json);

    inspect::Report report(options.json, isatty(STDOUT_FILENO));
    report.set_full(options.full);
    int status;
    try {
        if (command->needs_machine) {
            // The machine takes the settings korvelt takes; an option of
            // this program is no option of korvelt's, so none is passed.
            char* no_args[] = {argv[0], nullptr};
            if (auto error = pc::boot_from_environment(1, no_args, envp))
                return fail(*error, name, options.json);
            if (command->needs_a_disk && !pc::has_a_disk(pc::machine()))
                return fail("no disk is set: set KORVELT_HD0 or KORVELT_FD0", name, options.json);
            inspect::start_logic(pc::machine().config);
            pc::reasons().forget();
        }
        report.root_field("format", inspect::json::Value::of(1));
        report.root_field("command", inspect::json::Value::of(name));
        report.root_field("status", inspect::json::Value::of(0));
        status = command->run(report, options);
        report.root_field("status", inspect::json::Value::of(status));
    } catch (const Failure& f) {
        return fail(f.what(), name, options.json, pc::reasons().take());
    }
    if (!write_out(report.finish())) {
        fprintf(stderr, "korvelt-inspect: cannot write the report: %s\n", strerror(errno));
        return 2;
    }
    return status;
}
