// SPDX-License-Identifier: MIT
#include "archive/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "archive/catalogue.h"
#include "archive/image_run.h"
#include "archive/images.h"
#include "archive/jobs.h"
#include "pc/settings/config.h"

namespace archive {

namespace {

namespace fs = std::filesystem;

// The user's settings that every image's machine takes.
const char* const PASSED[] = {"KORVELT_LOCK_WAIT", "KORVELT_REFERENCE_DIRS", "KORVELT_CLOCK", "KORVELT_DOS"};

// Checked once here, as korvelt checks them; any other setting of
// korvelt's is refused: the archive builds each image's machine itself.
MachineSettings machine_settings(char** envp) {
    MachineSettings s;
    std::vector<char*> kept;
    for (char** e = envp; e && *e; ++e) {
        const std::string setting = *e;
        if (setting.rfind("KORVELT_", 0) != 0) continue;
        const std::string name = setting.substr(0, setting.find('='));
        if (std::find(std::begin(PASSED), std::end(PASSED), name) == std::end(PASSED))
            throw Stop(name +
                       " is set, but korvelt-archive names each image's disks and drives itself; "
                       "it takes KORVELT_LOCK_WAIT, KORVELT_REFERENCE_DIRS, KORVELT_CLOCK and KORVELT_DOS");
        s.passed.push_back(setting);
        kept.push_back(*e);
    }
    kept.push_back(nullptr);
    pc::Config config;
    if (auto error = pc::parse_config(kept.data(), "korvelt-archive", config)) throw Stop(*error);
    if (config.dos_major < 3)
        throw Stop("DOS " + std::to_string(config.dos_major) + "." + std::to_string(config.dos_minor) +
                   ": korvelt needs DOS 3.0 or later");
    s.reference_dirs = config.reference_dirs;
    return s;
}

std::string executable_dir() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path().string();
}

// The file a new catalogue keeps for the program-file row: KORVELT.COM
// where the build or the installation has it, else korvelt itself.
std::string program_source() {
    const std::string dir = executable_dir();
    for (const std::string& candidate :
         {dir + "/KORVELT.COM", dir + "/../share/korvelt/KORVELT.COM", dir + "/korvelt"})
        if (fs::is_regular_file(candidate)) return candidate;
    throw Stop("cannot make a catalogue: neither KORVELT.COM nor korvelt is beside korvelt-archive in " +
               dir);
}

bool is_missing(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

void emit(const Value& line) {
    const std::string text = inspect::json::write_line(line);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// What a process that ended without a result said: korvelt's messages and
// the machine's lines, on one line, without the bell, the "!! ", the
// program's name and the closing pause.
std::string said(const JobEnd& end) {
    std::string out, line;
    auto take = [&] {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.rfind("!! ", 0) == 0) line.erase(0, 3);
        if (line.rfind("korvelt: ", 0) == 0) line.erase(0, 9);
        if (!line.empty() && line.rfind("Press any key", 0) != 0 && line.rfind("New file ", 0) != 0)
            out += (out.empty() ? "" : "; ") + line;
        line.clear();
    };
    for (char c : end.output) {
        if (c == '\a') continue;
        if (c == '\n')
            take();
        else
            line += c;
    }
    take();
    if (out.empty())
        out = "the process ended with status " + std::to_string(end.status) + " and said nothing";
    return out;
}

std::string field(const Value& v, const char* key) {
    const Value* m = v.find(key);
    return m && m->is(Value::Kind::string) ? m->text : "";
}

std::optional<Value> parsed(const std::string& text) {
    std::string problem;
    auto doc = inspect::json::parse(text, &problem);
    if (doc && doc->is(Value::Kind::object)) return doc;
    return std::nullopt;
}

// The images a command names: its operands after the catalogue and the
// lines of each --from file, made absolute; a directory is walked.
struct Named {
    std::vector<std::string> images;   // in the order named, each once
    std::vector<std::string> dirs;     // the directories walked
};

Named named_images(const Arguments& a, const Catalogue& c, const MachineSettings& s) {
    Named n;
    std::set<std::string> seen;
    auto add = [&](const std::string& path) {
        if (seen.insert(path).second) n.images.push_back(path);
    };
    std::vector<std::string> paths(a.operands.begin() + 1, a.operands.end());
    for (const std::string& file : a.from)
        for (const std::string& p : paths_from(file)) paths.push_back(p);
    for (const std::string& given : paths) {
        const std::string path = absolute_path(given);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            n.dirs.push_back(path);
            for (const std::string& image : walk_images(path, c.path(), s.reference_dirs)) add(image);
        } else {
            add(path);
        }
    }
    return n;
}

// The counts of a run's statuses and the images not as they should be.
class Tally {
public:
    Tally(std::vector<std::string> order, std::string heading)
        : order_(std::move(order)), heading_(std::move(heading)) {}
    void add(const Value& line) {
        const std::string status = field(line, "status");
        ++counts_[status];
        if (status == order_[0]) return;
        std::string detail = field(line, "error");
        if (const Value* rows = line.find("rows"); rows && rows->is(Value::Kind::array)) {
            for (const Value& row : rows->items)
                if (field(row, "verdict") == "changed" || field(row, "digest") == "changed")
                    detail += (detail.empty() ? "" : ", ") + field(row, "field");
        }
        if (const Value* identity = line.find("identity"); identity && identity->find("changed"))
            for (const Value& part : identity->find("changed")->items)
                detail += (detail.empty() ? "identity " : ", identity ") + part.text;
        problems_.push_back({status, field(line, "image"), detail});
    }
    size_t count(const std::string& status) const {
        auto it = counts_.find(status);
        return it == counts_.end() ? 0 : it->second;
    }
    size_t total() const {
        size_t n = 0;
        for (const auto& [status, count] : counts_) n += count;
        return n;
    }
    // The table for a person.
    std::string table(const std::string& what) const {
        std::string out = std::to_string(total()) + " image" + (total() == 1 ? "" : "s") + " " + what + "\n";
        char line[64];
        for (const std::string& status : order_)
            if (count(status) || status == order_[0]) {
                snprintf(line, sizeof line, "  %-12s %6zu\n", status.c_str(), count(status));
                out += line;
            }
        if (problems_.empty()) return out;
        out += heading_ + "\n";
        std::vector<Problem> sorted = problems_;
        std::sort(sorted.begin(), sorted.end(), [&](const Problem& x, const Problem& y) {
            const auto rank = [&](const std::string& s) {
                return std::find(order_.begin(), order_.end(), s) - order_.begin();
            };
            return rank(x.status) != rank(y.status) ? rank(x.status) < rank(y.status) : x.image < y.image;
        });
        for (const Problem& p : sorted) {
            snprintf(line, sizeof line, "  %-12s ", p.status.c_str());
            out += line + p.image + (p.detail.empty() ? "" : "  (" + p.detail + ")") + "\n";
        }
        return out;
    }

private:
    struct Problem {
        std::string status, image, detail;
    };
    std::vector<std::string> order_;
    std::string heading_;   // of the images not as they should be
    std::map<std::string, size_t> counts_;
    std::vector<Problem> problems_;
};

const std::vector<std::string> CHECK_ORDER = {"same",       "changed", "other-disk", "missing",
                                              "unreadable", "in-use",  "unrecorded"};
const std::vector<std::string> RECORD_ORDER = {"recorded", "missing", "unreadable", "in-use"};

int check_status(const Tally& t) {
    for (const char* s : {"missing", "unreadable", "in-use", "unrecorded"})
        if (t.count(s)) return 2;
    return t.count("changed") || t.count("other-disk") ? 1 : 0;
}

// The summary on the error stream, where a person watches it.
void tell(const Tally& t, const std::string& what) {
    if (!isatty(STDERR_FILENO)) return;
    const std::string text = t.table(what);
    fwrite(text.data(), 1, text.size(), stderr);
}

// The generation of an entry's record: its N of ID.N.dat.
unsigned generation(const std::string& record) {
    const size_t end = record.rfind('.'), start = record.rfind('.', end - 1);
    return unsigned(std::stoul(record.substr(start + 1, end - start - 1)));
}

}   // namespace

int run_record(const Arguments& a) {
    if (a.operands.empty()) throw Stop("record needs a catalogue (korvelt-archive --help tells more)");
    if (a.operands.size() < 2 && a.from.empty())
        throw Stop("record needs images: IMAGE, a directory, or --from FILE");
    const MachineSettings base = machine_settings(a.envp);
    Catalogue c = Catalogue::open(a.operands[0], true, program_source());
    c.lock_for_recording();
    MachineSettings s = base;
    s.program_dir = c.program_dir();
    s.program_name = c.program_name();

    // What the catalogue holds now: each image's entry, and the records named.
    std::map<std::string, std::pair<std::string, Value>> entries;
    std::vector<std::string> records, taken;
    for (const std::string& id : c.entry_ids()) {
        try {
            if (auto e = c.entry(id)) {
                entries[e->find("image")->text] = {id, *e};
                if (auto r = Catalogue::record_of(*e, id)) records.push_back(*r);
            }
        } catch (const Stop&) {
            // A damaged entry is written anew when its image is recorded again.
        }
    }
    c.tidy(records);

    // The run: a new one, or the last one continued.
    std::string run = "run-" + utc_now() + "-" + std::to_string(::getpid());
    if (a.resume) {
        if (auto text = read_text(c.run_path()))
            if (auto doc = parsed(*text); doc && !field(*doc, "run").empty()) run = field(*doc, "run");
    }
    Value run_doc = Value::object();
    run_doc.set("format", Value::of(1));
    run_doc.set("run", Value::of(run));
    run_doc.set("started", Value::of(utc_now()));
    run_doc.set("finished", Value());
    if (!write_whole(c.run_path(), inspect::json::write(run_doc)))
        throw Stop("cannot write " + c.run_path() + ": " + std::strerror(errno));

    const Named named = named_images(a, c, s);
    Tally tally(RECORD_ORDER, "Not recorded:");
    size_t resumed = 0;
    const auto report = [&tally](const Value& line) {
        tally.add(line);
        emit(line);
    };
    Jobs jobs(a.jobs ? a.jobs : processors(), named.images.size());
    for (const std::string& image : named.images) {
        const auto had = entries.find(image);
        if (a.resume && had != entries.end() && field(had->second.second, "run") == run) {
            ++resumed;
            jobs.skipped();
            continue;
        }
        if (inside(image, c.path())) {
            report(record_line(image, "unreadable", "it lies inside the catalogue"));
            jobs.skipped();
            continue;
        }
        if (is_missing(image)) {
            report(record_line(image, "missing", std::strerror(ENOENT)));
            jobs.skipped();
            continue;
        }
        RecordJob job;
        job.image = image;
        job.id = had != entries.end() ? had->second.first : c.new_entry_id(image, taken);
        taken.push_back(job.id);
        std::optional<std::string> old;
        if (had != entries.end()) old = Catalogue::record_of(had->second.second, job.id);
        job.record = job.id + "." + std::to_string(old ? generation(*old) + 1 : 1) + ".dat";
        job.record_path = c.record_path(job.record);
        job.entry_path = c.entry_path(job.id);
        if (old) job.replaced = c.record_path(*old);
        job.run = run;
        job.program = c.program_name();
        job.scratch = c.scratch_dir(job.id);
        std::error_code error;
        fs::remove_all(job.scratch, error);
        if (!fs::create_directories(job.scratch, error))
            throw Stop("cannot make " + job.scratch + ": " + error.message());
        jobs.start(
            [job, &s, lock = c.lock_fd()](int result) {
                ::close(lock);
                record_image(job, s, result);
            },
            [&, image, scratch = job.scratch](const JobEnd& end) {
                auto line = parsed(end.result);
                std::error_code ignored;
                fs::remove_all(scratch, ignored);
                report(line ? *line : record_line(image, "unreadable", said(end)));
            });
    }
    jobs.finish();
    run_doc.set("finished", Value::of(utc_now()));
    if (!write_whole(c.run_path(), inspect::json::write(run_doc)))
        throw Stop("cannot write " + c.run_path() + ": " + std::strerror(errno));
    tell(tally,
         resumed ? "recorded now, " + std::to_string(resumed) + " before the run was stopped" : "recorded");
    return tally.total() == tally.count("recorded") ? 0 : 2;
}

int run_check(const Arguments& a) {
    if (a.operands.empty()) throw Stop("check needs a catalogue (korvelt-archive --help tells more)");
    const MachineSettings base = machine_settings(a.envp);
    const Catalogue c = Catalogue::open(a.operands[0], false);
    MachineSettings s = base;
    s.program_dir = c.program_dir();
    s.program_name = c.program_name();

    // The images: those named, or every entry's; a directory's entries and
    // the disks it holds that have none.
    std::vector<std::string> images;
    bool damaged = false;
    const bool all = a.operands.size() == 1 && a.from.empty();
    const Named named = all ? Named{} : named_images(a, c, s);
    if (all || !named.dirs.empty()) {
        std::set<std::string> listed(named.images.begin(), named.images.end());
        for (const std::string& id : c.entry_ids()) {
            std::string image;
            try {
                if (auto e = c.entry(id)) image = e->find("image")->text;
            } catch (const Stop& stop) {
                // Whose it is no one can tell: said, and no check is whole.
                fprintf(stderr, "korvelt-archive: %s\n", stop.what());
                damaged = true;
                continue;
            }
            const bool wanted = all || std::any_of(named.dirs.begin(), named.dirs.end(),
                                                   [&](const std::string& d) { return inside(image, d); });
            if (wanted && listed.insert(image).second) images.push_back(image);
        }
        std::sort(images.begin(), images.end());
    }
    for (const std::string& image : named.images) images.push_back(image);

    // What an earlier run of the same check found already.
    Tally tally(CHECK_ORDER, "Not the same:");
    std::set<std::string> done;
    if (!a.resume_file.empty()) {
        std::ifstream in(a.resume_file);
        for (std::string text; std::getline(in, text);)
            if (auto line = parsed(text);
                line && !field(*line, "image").empty() && !field(*line, "status").empty())
                if (std::find(images.begin(), images.end(), field(*line, "image")) != images.end() &&
                    done.insert(field(*line, "image")).second)
                    tally.add(*line);
    }

    const auto report = [&tally](const Value& line) {
        tally.add(line);
        emit(line);
    };
    Jobs jobs(a.jobs ? a.jobs : processors(), images.size());
    for (const std::string& image : images) {
        if (done.count(image)) {
            jobs.skipped();
            continue;
        }
        std::optional<std::string> id, record;
        std::optional<Value> entry;
        try {
            // An entry replaced while this run reads it names a newer record: read again once.
            for (int attempt = 0; attempt < 2 && !(record && fs::exists(c.record_path(*record))); ++attempt) {
                id = c.find_entry(image);
                entry = id ? c.entry(*id) : std::nullopt;
                record = entry ? Catalogue::record_of(*entry, *id) : std::nullopt;
            }
        } catch (const Stop& stop) {
            report(check_line(image, "unreadable", nullptr, nullptr, stop.what()));
            jobs.skipped();
            continue;
        }
        if (!id || !entry) {
            report(check_line(image, "unrecorded", nullptr, nullptr, "the catalogue has no entry for it"));
            jobs.skipped();
            continue;
        }
        if (!record || !fs::exists(c.record_path(*record))) {
            report(check_line(image, "unreadable", &*id, &*entry,
                              record ? "the catalogue lacks its record " + *record
                                     : "its entry names no record of the catalogue's"));
            jobs.skipped();
            continue;
        }
        if (is_missing(image)) {
            report(check_line(image, "missing", &*id, &*entry, std::strerror(ENOENT)));
            jobs.skipped();
            continue;
        }
        const std::string path = c.record_path(*record);
        jobs.start(
            [image, id, entry, path, &s](int result) { check_image(image, *id, *entry, path, s, result); },
            [&, image, id, entry](const JobEnd& end) {
                auto line = parsed(end.result);
                report(line ? *line : check_line(image, "unreadable", &*id, &*entry, said(end)));
            });
    }
    jobs.finish();
    tell(tally, "checked");
    return damaged ? 2 : check_status(tally);
}

int run_list(const Arguments& a) {
    if (a.operands.size() != 1) throw Stop("list takes a catalogue alone");
    const Catalogue c = Catalogue::open(a.operands[0], false);
    std::vector<std::string> images;
    bool damaged = false;
    for (const std::string& id : c.entry_ids()) {
        try {
            if (auto e = c.entry(id)) images.push_back(e->find("image")->text);
        } catch (const Stop& stop) {
            fprintf(stderr, "korvelt-archive: %s\n", stop.what());
            damaged = true;
        }
    }
    std::sort(images.begin(), images.end());
    for (const std::string& image : images) {
        fwrite(image.data(), 1, image.size(), stdout);
        fputc(a.null ? '\0' : '\n', stdout);
    }
    return damaged ? 2 : 0;
}

int run_summary(const Arguments& a) {
    Tally tally(CHECK_ORDER, "Not the same:");
    std::map<std::string, Value> last;   // a later line of an image counts, as a later check
    std::vector<std::string> files = a.operands;
    if (files.empty()) files.push_back("-");
    for (const std::string& file : files) {
        std::ifstream named;
        if (file != "-") {
            named.open(file);
            if (!named) throw Stop("cannot read " + file);
        }
        std::istream& in = file == "-" ? std::cin : named;
        for (std::string text; std::getline(in, text);)
            if (auto line = parsed(text); line && !field(*line, "image").empty())
                last[field(*line, "image")] = *line;
    }
    for (const auto& [image, line] : last) tally.add(line);
    const std::string text = tally.table("checked");
    fwrite(text.data(), 1, text.size(), stdout);
    return check_status(tally);
}

}   // namespace archive
