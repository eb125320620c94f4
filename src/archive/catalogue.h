// SPDX-License-Identifier: MIT
// A catalogue: a directory of plain files that records a collection of disk
// images, one entry a disk, so that the collection can be checked against
// it later, here or on other machines. Every file in it is written whole or
// not at all (a temporary file, its data flushed, renamed into place, the
// directory flushed), so that a run killed at any moment leaves entries
// that are each complete: an entry names its record, and a record no entry
// names is only left over.
//
//   catalogue.json        what the catalogue is: its format, when it was made
//   program/              the file every record's program-file row records
//   entries/ID.json       one entry per image
//   records/ID.N.dat      the 1536-byte checksum records, as korvelt -i wrote them
//   run.json              the last record run, which --resume continues
//   tmp/                  a record run's work; emptied at the start of the next
//   lock                  held by a record run
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inspect/json.h"
#include "pc/common/unique_fd.h"
#include "pc/common/utc_time.h"

namespace archive {

using inspect::json::Value;

// What stops a command before it could do its work: one line.
struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using pc::utc_now;

// The bytes of a file written where `path` names it, whole or not at all:
// written beside it under a temporary name, flushed, renamed over it, the
// directory flushed. False and errno when that failed.
bool write_whole(const std::string& path, const std::string& bytes);
// A file's bytes; none when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

class Catalogue {
public:
    // The catalogue at `path`, made there when `create` and the directory
    // is absent or empty. `program` is the file every record's program-file
    // row records, copied in when the catalogue is made.
    static Catalogue open(const std::string& path, bool create, const std::string& program = {});

    const std::string& path() const { return path_; }   // absolute
    // The program-file row's file: its directory (a DOS drive) and its name there.
    std::string program_dir() const { return path_ + "/program"; }
    const std::string& program_name() const { return program_; }

    // The record run's lock; a Stop when another run holds it. A process
    // started under it closes `lock_fd()`, so that the lock ends with this one.
    void lock_for_recording();
    int lock_fd() const { return lock_.get(); }
    // Removes what a killed run left: its work, and records no entry names.
    void tidy(const std::vector<std::string>& named_records);

    // Every entry file's id, sorted.
    std::vector<std::string> entry_ids() const;
    // An entry, read and parsed; none when its file is absent, a Stop when
    // it is damaged.
    std::optional<Value> entry(const std::string& id) const;
    // The id of the image's entry, or none; a Stop when an entry that may be
    // its own is damaged. Ids are the image path's digest, cut to 16 hex
    // digits, with "-2", "-3"... after it for another image of the same digest.
    std::optional<std::string> find_entry(const std::string& image) const;
    // The id a new entry of `image` gets, none of `taken` among them.
    std::string new_entry_id(const std::string& image, const std::vector<std::string>& taken) const;

    std::string entry_path(const std::string& id) const { return path_ + "/entries/" + id + ".json"; }
    std::string record_path(const std::string& record) const { return path_ + "/records/" + record; }
    // A record run's place for one image's work.
    std::string scratch_dir(const std::string& id) const { return path_ + "/tmp/" + id; }
    std::string run_path() const { return path_ + "/run.json"; }

    // The entry's record file name, as the catalogue names records: ID.N.dat
    // for its own id; none for any other text (an entry decides no host path).
    static std::optional<std::string> record_of(const Value& entry, const std::string& id);
    static bool is_entry_id(const std::string& id);

private:
    std::string path_, program_;
    pc::UniqueFd lock_;
};

}   // namespace archive
