// SPDX-License-Identifier: MIT
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frame/state.h"
#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/text.h"
#include "ops/ops.h"
#include "platform/bios.h"

namespace inspect {

using json::Value;

namespace {

// Window positions 0 and 1 hold the two sectors carried from the last track read well.
constexpr uint16_t CARRIED = RECORD_SECTORS - 1;
// The progress bar is drawn at most this often.
constexpr double PROGRESS_SECONDS = 0.1;

struct Track {
    uint16_t cylinder = 0, head = 0;
};

struct Candidate {
    pc::ChsAddress at;
    uint32_t sector_number;
    int verdict;
    check_record rec;
};

// What the watcher sees of the walk; the walk calls plain functions.
struct ScanState {
    disk_geometry g{};
    uint32_t tracks = 0, tracks_read = 0;
    Track current, last_good, before_last_good;
    std::vector<Candidate> candidates;
    std::vector<std::pair<Track, uint8_t>> unreadable;
    bool progress = false;
    double started = 0, drawn = 0;
};

ScanState* scan;

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void draw_progress(bool last) {
    const double now = seconds();
    if (!last && now - scan->drawn < PROGRESS_SECONDS) return;
    scan->drawn = now;
    const uint32_t all = (uint32_t(scan->g.max_cylinder) + 1) * (uint32_t(scan->g.max_head) + 1);
    const unsigned percent = unsigned(uint64_t(scan->tracks) * 100 / (all ? all : 1));
    const double mb = double(scan->tracks) * scan->g.sectors * double(SECTOR_SIZE) / 1e6;
    const double rate = now > scan->started ? mb / (now - scan->started) : 0;
    char bar[41];
    memset(bar, ' ', 40);
    memset(bar, '#', percent * 40 / 100);
    bar[40] = 0;
    fprintf(stderr, "\r[%s] %3u%%  %.1f MB/s ", bar, percent, rate);
    if (last) fprintf(stderr, "\r%60s\r", "");
}

void on_track(uint16_t cylinder, uint16_t head, uint8_t status) {
    ++scan->tracks;
    scan->current = {cylinder, head};
    if (status == BIOS_OK) {
        ++scan->tracks_read;
        scan->before_last_good = scan->last_good;
        scan->last_good = scan->current;
    } else {
        scan->unreadable.push_back({scan->current, status});
    }
    if (scan->progress) draw_progress(false);
}

void on_candidate(uint16_t position, const uint8_t* rec, int verdict) {
    const bool carried = position < CARRIED;
    const Track t = carried ? scan->before_last_good : scan->last_good;
    const uint32_t sector = carried ? scan->g.sectors - CARRIED + position + 1u : position - CARRIED + 1u;
    const uint32_t heads = uint32_t(scan->g.max_head) + 1;
    Candidate c{{t.cylinder, t.head, sector},
                (uint32_t(t.cylinder) * heads + t.head) * scan->g.sectors + sector - 1,
                verdict,
                {}};
    memcpy(&c.rec, rec, RECORD_SIZE);
    scan->candidates.push_back(c);
}

int on_cylinder(uint16_t) { return 0; }

Value place(const Candidate& c) { return place_json(c.at, c.sector_number); }

std::string place_text(const Candidate& c) { return inspect::place_text(c.at, c.sector_number); }

void report_valid(Report& r, const Candidate& c, bool taken) {
    auto e = r.entry("");
    const FieldValue stamp = field_value(c.rec, "stamp", r.terminal());
    const FieldValue drive = field_value(c.rec, "drive", r.terminal());
    const FieldValue comspec = field_value(c.rec, "comspec", r.terminal());
    const FieldValue label = field_value(c.rec, "volume_label", r.terminal());
    r.field("place", "", place(c));
    r.field("stamp", "", stamp.json);
    r.field("drive", "", drive.json);
    r.field("comspec", "", comspec.json);
    r.field("volume_label", "", label.json);
    r.field("taken", "", Value::of(taken));
    r.line(place_text(c) + ": stamp " + stamp.shown + ", drive " + drive.shown + ", COMSPEC " +
           comspec.shown + ", label " + label.shown + (taken ? "  <- korvelt -e takes this one" : ""));
}

// What the walk found: the geometry, the tracks, the records of each kind.
void report_scan(Report& r, const ScanState& state, const Candidate* taken) {
    {
        auto g = r.group("geometry", "");
        r.field("cylinders", "", Value::of(unsigned(state.g.max_cylinder) + 1));
        r.field("heads", "", Value::of(unsigned(state.g.max_head) + 1));
        r.field("sectors", "", Value::of(state.g.sectors));
        r.line("hard disk 0             " + std::to_string(state.g.max_cylinder + 1) + " cylinders x " +
               std::to_string(state.g.max_head + 1) + " heads x " + std::to_string(state.g.sectors) +
               " sectors, as INT 13h 08h reports it");
    }
    r.field("tracks", "", Value::of(state.tracks));
    r.field("tracks_read", "", Value::of(state.tracks_read));
    r.line("scanned                 " + std::to_string(state.tracks) + " tracks, " +
           std::to_string(state.tracks_read) + " read, nothing written");
    unsigned valid = 0, other = 0, broken = 0;
    for (const Candidate& c : state.candidates) {
        valid += c.verdict >= CANDIDATE_VALID;
        other += c.verdict == CANDIDATE_OTHER_DRIVE;
        broken += c.verdict == CANDIDATE_BROKEN;
    }
    {
        auto list = r.list("records", valid ? "valid records:" : "valid records: none");
        for (const Candidate& c : state.candidates)
            if (c.verdict >= CANDIDATE_VALID) report_valid(r, c, &c == taken);
    }
    {
        auto list = r.list("other_drives",
                           other ? "valid records of other BIOS drives, which korvelt -e passes over:" : "");
        for (const Candidate& c : state.candidates) {
            if (c.verdict != CANDIDATE_OTHER_DRIVE) continue;
            auto e = r.entry("");
            r.field("place", "", place(c));
            r.field("bios_drive", "", Value::of(c.rec.bios_drive));
            r.line(place_text(c) + ": BIOS drive " + hex8h(c.rec.bios_drive));
        }
    }
    {
        auto list = r.list("near_misses", "");
        for (const Candidate& c : state.candidates)
            if (c.verdict == CANDIDATE_BROKEN) r.field("", "", place(c));
        r.line("near misses             " + std::to_string(broken) +
               " (the header right, the record sum wrong)");
    }
    {
        auto list = r.list("unreadable", state.unreadable.empty() ? "" : "unreadable tracks:");
        for (const auto& [t, status] : state.unreadable) {
            auto e = r.entry("");
            r.field("cylinder", "", Value::of(t.cylinder));
            r.field("head", "", Value::of(t.head));
            r.field("status", "", Value::of(status));
            r.line("cylinder " + std::to_string(t.cylinder) + ", head " + std::to_string(t.head) +
                   ": status " + hex8h(status));
        }
    }
}

}   // namespace

int run_scan(Report& r, const Options& o) {
    if (!o.args.empty()) throw Failure("scan takes no arguments: it reads hard disk 0, as korvelt -e does");
    if (!bios_geometry(FIRST_HARD_DISK))
        throw Failure("there is no hard disk 0 to scan (KORVELT_HD0 is not set)");
    ScanState state;
    scan = &state;
    state.g = hard_disk_0_geometry();
    state.progress = isatty(STDERR_FILENO);
    state.started = seconds();
    memset(&stored_rec, 0, sizeof stored_rec);
    scan_watcher watcher = {on_track, on_candidate, on_cylinder, 0};
    scan_hard_disk_0(state.g, watcher);
    if (state.progress) draw_progress(true);
    scan = nullptr;

    const Candidate* taken = nullptr;
    for (const Candidate& c : state.candidates)
        if (c.verdict == CANDIDATE_KEPT) taken = &c;
    if (get32(stored_rec.stamp) == 0) taken = nullptr;

    report_scan(r, state, taken);
    r.field("taken", "", taken ? place(*taken) : Value());
    r.line(taken ? "korvelt -e would offer to restore the record at " + place_text(*taken) + "."
                 : std::string("korvelt -e would find no valid data to restore."));
    return taken ? 0 : 1;
}

}   // namespace inspect
