// SPDX-License-Identifier: MIT
// korvelt-archive over a collection of every format and both kinds of disk:
// each image recorded and checked, none of them written; twenty changed in
// the ways an archive meets, and the check names exactly those with the
// right status and rows; a record killed half way and resumed; a check
// spread by GNU parallel as the README shows it; the catalogue's files and
// the JSON lines against their description.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "inspect/json.h"
#include "support/collection.h"
#include "support/inspect_run.h"
#include "support/json_schema.h"
#include "support/nbd_servers.h"
#include "support/test_dirs.h"

namespace {

using namespace test;
using inspect::json::Value;
namespace fs = std::filesystem;

const char CATALOGUE_DOC[] = "korvelt-archive-catalogue.md";

// The collection's size: 200 images, ten of each kind, or as many as
// KORVELT_TEST_ARCHIVE_IMAGES says (from 40, two of each kind).
size_t collection_size() {
    const char* n = getenv("KORVELT_TEST_ARCHIVE_IMAGES");
    return n ? std::max<size_t>(40, size_t(atol(n))) : 200;
}

struct Lines {
    RunResult run;
    std::vector<Value> lines;
};

Lines archive(const std::vector<std::string>& args, const Env& env = {}) {
    Lines l;
    l.run = run_binary(KORVELT_ARCHIVE_BINARY, args, env, "", std::chrono::minutes(10));
    std::stringstream out(l.run.out);
    for (std::string line; std::getline(out, line);) {
        auto v = inspect::json::parse(line);
        if (v)
            l.lines.push_back(*v);
        else
            ADD_FAILURE() << "not a JSON line: " << line;
    }
    return l;
}

std::map<std::string, Value> by_image(const std::vector<Value>& lines) {
    std::map<std::string, Value> out;
    for (const Value& line : lines) out[at(line, "image").text] = line;
    return out;
}

// The rows a check line names: changed by korvelt's comparison, and
// changed by their digest alone.
std::vector<std::string> rows_where(const Value& line, const char* key, const char* value) {
    std::vector<std::string> out;
    for (const Value& row : at(line, "rows").items)
        if (at(row, key).text == value) out.push_back(at(row, "field").text);
    return out;
}

std::vector<std::string> digest_only(const Value& line) {
    std::vector<std::string> out;
    for (const Value& row : at(line, "rows").items)
        if (at(row, "digest").text == "changed" && at(row, "verdict").text != "changed")
            out.push_back(at(row, "field").text);
    return out;
}

std::vector<std::string> all_files(const Collection& c) {
    std::vector<std::string> files;
    for (const CollectionImage& image : c.images())
        files.insert(files.end(), image.files.begin(), image.files.end());
    return files;
}

// A file of the catalogue's, read as JSON; null when it is none.
Value json_file(const std::string& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    auto v = inspect::json::parse(std::string(bytes.begin(), bytes.end()));
    return v ? *v : Value();
}

void check_catalogue_files(JsonSchema& schema, const std::string& catalogue) {
    for (const std::string& problem : schema.check(json_file(catalogue + "/catalogue.json"), "catalogue"))
        ADD_FAILURE() << problem;
    for (const std::string& problem : schema.check(json_file(catalogue + "/run.json"), "record_run"))
        ADD_FAILURE() << problem;
    for (const auto& e : fs::directory_iterator(catalogue + "/entries"))
        for (const std::string& problem : schema.check(json_file(e.path()), "catalogue_entry"))
            ADD_FAILURE() << e.path() << ": " << problem;
}

struct Change {
    size_t image;   // of the kind of that number
    const char* what;
    std::function<void(Collection&, size_t)> make;
    const char* status;
    std::vector<std::string> rows;      // changed, as korvelt -t reports them
    std::vector<std::string> digests;   // changed by their digest alone
};

void edit(Collection& c, size_t i, const std::function<void(const Volume&)>& f) { c.change(i, f); }

const auto MBR_CODE = [](Collection& c, size_t i) {
    edit(c, i, [](const Volume& v) { flip_byte(v.image, 0, 10); });
};
const auto BOOT_CODE = [](Collection& c, size_t i) {
    edit(c, i, [](const Volume& v) { flip_byte(v.image, v.offset, 0x100); });
};
const auto SHELL = [](Collection& c, size_t i) {
    edit(c, i,
         [](const Volume& v) { put_file(v, "::/COMMAND.COM", "another shell" + std::string(1200, 'x')); });
};
const auto LABEL = [](Collection& c, size_t i) {
    edit(c, i, [](const Volume& v) { mlabel(v, "RELABELLED"); });
};
const auto SWAP = [](Collection& c, size_t i) { c.swap_disk(i); };
// Two words of COMMAND.COM exchanged, 16 words apart: the rotating sum, the
// size and the directory entry stay; only the digest sees it.
const auto FORGED = [](Collection& c, size_t i) {
    edit(c, i, [](const Volume& v) { exchange_words(v, "COMMAND.COM"); });
};

const std::vector<std::string> SHELL_ROWS = {"shell_entry", "shell_sum"};
const std::vector<std::string> LABEL_ROWS = {"boot_sector", "volume_label"};

TEST(ArchiveCollection, EveryImageRecordedAndCheckedNoneWrittenTheChangedNamed) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd", "sha256sum");
    TempDir dir;
    Collection c(dir.path(), collection_size());
    const std::string catalogue = dir.file("catalogue");
    JsonSchema schema({"korvelt-inspect-json.md", CATALOGUE_DOC});
    const std::vector<std::string> files = all_files(c);
    std::string digests = digests_of(files);

    // Recorded from the directory: each disk once, its base and extents none of their own.
    const Lines record = archive({"record", catalogue, c.images_dir()});
    EXPECT_EQ(record.run.status, 0) << record.run.err;
    EXPECT_EQ(record.run.err, "");
    std::set<std::string> expected, recorded;
    for (const CollectionImage& image : c.images()) expected.insert(image.path);
    for (const Value& line : record.lines) {
        recorded.insert(at(line, "image").text);
        EXPECT_EQ(at(line, "status").text, "recorded")
            << at(line, "image").text << ": " << at(line, "error").text;
        for (const std::string& problem : schema.check(line, "record_line")) ADD_FAILURE() << problem;
    }
    EXPECT_EQ(recorded, expected);
    for (const CollectionImage& image : c.images())
        EXPECT_EQ(at(by_image(record.lines)[image.path], "kind").text,
                  image.kind->floppy ? "floppy" : "hard disk")
            << image.kind->name;
    EXPECT_EQ(digests_of(files), digests) << "record wrote an image";
    check_catalogue_files(schema, catalogue);

    const Lines same = archive({"check", catalogue});
    EXPECT_EQ(same.run.status, 0) << same.run.err;
    EXPECT_EQ(same.lines.size(), c.images().size());
    for (const Value& line : same.lines) {
        EXPECT_EQ(at(line, "status").text, "same")
            << at(line, "image").text << ": " << at(line, "error").text;
        EXPECT_EQ(rows_where(line, "digest", "same").size(), 14u) << at(line, "image").text;
    }
    EXPECT_EQ(digests_of(files), digests) << "check wrote an image";

    // Twenty images changed, each of another kind.
    const Change changes[] = {
        {0, "master boot record code", MBR_CODE, "changed", {"mbr"}, {}},
        {1, "master boot record code", MBR_CODE, "changed", {"mbr"}, {}},
        {2, "boot record code", BOOT_CODE, "changed", {"boot_sector"}, {}},
        {3, "another COMMAND.COM", SHELL, "changed", SHELL_ROWS, {}},
        {4, "boot record code", BOOT_CODE, "changed", {"boot_sector"}, {}},
        {5, "label", LABEL, "changed", LABEL_ROWS, {}},
        {6, "label", LABEL, "changed", LABEL_ROWS, {}},
        {7, "another disk", SWAP, "other-disk", {}, {}},
        {8, "a change the word sum misses", FORGED, "changed", {}, {"shell_sum"}},
        {9, "another COMMAND.COM", SHELL, "changed", SHELL_ROWS, {}},
        {10, "boot record code", BOOT_CODE, "changed", {"boot_sector"}, {}},
        {11, "another disk", SWAP, "other-disk", {}, {}},
        {12, "a change the word sum misses", FORGED, "changed", {}, {"shell_sum"}},
        {13, "master boot record code", MBR_CODE, "changed", {"mbr"}, {}},
        {14, "a change the word sum misses", FORGED, "changed", {}, {"shell_sum"}},
        {15, "label", LABEL, "changed", LABEL_ROWS, {}},
        {16, "another COMMAND.COM", SHELL, "changed", SHELL_ROWS, {}},
        {17, "another disk", SWAP, "other-disk", {}, {}},
        {18, "master boot record code", MBR_CODE, "changed", {"mbr"}, {}},
        {19, "boot record code", BOOT_CODE, "changed", {"boot_sector"}, {}},
    };
    for (const Change& change : changes) change.make(c, change.image);
    digests = digests_of(files);
    const Lines checked = archive({"check", "-j", "3", catalogue});
    EXPECT_EQ(checked.run.status, 1) << checked.run.err;
    auto lines = by_image(checked.lines);
    EXPECT_EQ(lines.size(), c.images().size());
    for (const Change& change : changes) {
        const CollectionImage& image = c.images()[change.image];
        SCOPED_TRACE(std::string(image.kind->name) + ", " + change.what);
        const Value& line = lines[image.path];
        EXPECT_EQ(at(line, "status").text, change.status) << at(line, "error").text;
        EXPECT_EQ(rows_where(line, "verdict", "changed"), change.rows);
        EXPECT_EQ(digest_only(line), change.digests);
        lines.erase(image.path);
    }
    for (const auto& [image, line] : lines) EXPECT_EQ(at(line, "status").text, "same") << image;
    for (const Value& line : checked.lines)
        for (const std::string& problem : schema.check(line, "check_line")) ADD_FAILURE() << problem;
    EXPECT_EQ(digests_of(files), digests) << "check wrote an image";
    for (const std::string& key : schema.unseen(CATALOGUE_DOC)) ADD_FAILURE() << "nothing held " << key;
}

// Five images recorded into a catalogue: raw, qcow2, VDI and VHDX hard
// disks and a raw floppy.
struct Recorded {
    Recorded() : collection(dir.path(), 5), catalogue(dir.file("catalogue")) {
        const Lines record = archive({"record", catalogue, collection.images_dir()});
        EXPECT_EQ(record.run.status, 0) << record.run.err;
        EXPECT_EQ(record.lines.size(), 5u);
    }
    const CollectionImage& image(size_t i) const { return collection.images()[i]; }
    // The entry's file of image i.
    std::string entry_of(size_t i) const {
        for (const auto& e : fs::directory_iterator(catalogue + "/entries"))
            if (at(json_file(e.path()), "image").text == image(i).path) return e.path();
        return "";
    }
    TempDir dir;
    Collection collection;
    std::string catalogue;
};

// What a check cannot make is status 2, with the image's line saying why.
TEST(ArchiveCheck, AnImageThatCannotBeCheckedSaysWhyAndTheStatusIsTwo) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    struct Case {
        const char* what;
        size_t image;
        std::function<std::string(Recorded&)> make;   // the image to check
        const char* status;
        std::string error;   // a part of the line's error
    };
    const Case cases[] = {
        {"no image there any more", 0,
         [](Recorded& r) {
             fs::rename(r.image(0).path, r.image(0).path + ".gone");
             return r.image(0).path;
         },
         "missing", "No such file or directory"},
        {"an image the catalogue has no entry for", 4,
         [](Recorded& r) {
             fs::copy_file(r.image(4).path, r.dir.file("unrecorded.img"));
             return r.dir.file("unrecorded.img");
         },
         "unrecorded", "the catalogue has no entry for it"},
        {"an entry damaged", 4,
         [](Recorded& r) {
             write_bytes(r.entry_of(4), to_bytes("{\"format\": 1, \"image\""));
             return r.image(4).path;
         },
         "unreadable", "is damaged"},
        {"an entry naming a record outside the catalogue", 2,
         [](Recorded& r) {
             Value entry = json_file(r.entry_of(2));
             entry.set("record", Value::of("../catalogue.json"));
             write_bytes(r.entry_of(2), to_bytes(inspect::json::write(entry)));
             return r.image(2).path;
         },
         "unreadable", "its entry names no record of the catalogue's"},
        {"a disk that no longer opens", 1,
         [](Recorded& r) {
             write_bytes(r.image(1).path, to_bytes(std::string("QFI\xfb") + std::string(600, '\0')));
             return r.image(1).path;
         },
         "unreadable", "cannot open '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        const std::string image = c.make(r);
        const Lines l = archive({"check", r.catalogue, image});
        EXPECT_EQ(l.run.status, 2) << l.run.err;
        ASSERT_EQ(l.lines.size(), 1u) << l.run.out;
        EXPECT_EQ(at(l.lines[0], "status").text, c.status);
        EXPECT_NE(at(l.lines[0], "error").text.find(c.error), std::string::npos)
            << at(l.lines[0], "error").text;
        EXPECT_EQ(l.run.err, "");
    }
    // In use: qemu-nbd holds the VDI for writing.
    Recorded r;
    {
        ServerProcess server({"qemu-nbd", "-f", "vdi", "--pid-file", r.dir.file("pid"), "-k",
                              r.dir.file("nbd.sock"), r.image(2).path});
        ASSERT_TRUE(wait_for_path(r.dir.file("pid")));
        const Lines busy = archive({"check", r.catalogue}, {{"KORVELT_LOCK_WAIT", "100"}});
        EXPECT_EQ(busy.run.status, 2);
        for (const Value& line : busy.lines)
            EXPECT_EQ(at(line, "status").text, at(line, "image").text == r.image(2).path ? "in-use" : "same")
                << at(line, "error").text;
    }

    // An entry damaged, whose image no one can tell, in a check of every
    // entry and in the list: said on the error stream, the rest as ever.
    const std::string damaged = r.entry_of(4);
    write_bytes(damaged, to_bytes("{"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", r.catalogue}, {"list", r.catalogue}}) {
        const RunResult run = run_binary(KORVELT_ARCHIVE_BINARY, args, {});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
        EXPECT_EQ(run.err.rfind("korvelt-archive: the entry " + damaged + " is damaged: ", 0), 0u) << run.err;
    }
}

// Killed while it records, at any point: every entry there is whole and
// names its record; --resume records what is left and nothing again.
TEST(ArchiveRecord, AKilledRecordLeavesWholeEntriesAndResumeFinishesIt) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    TempDir dir;
    Collection c(dir.path(), 20);
    const std::string catalogue = dir.file("catalogue");
    std::vector<std::string> args = {KORVELT_ARCHIVE_BINARY, "record", "-j", "2", catalogue, c.images_dir()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        char* envp[] = {nullptr};
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    // Killed once a few entries are there, while the others are under way.
    const auto entries = [&] {
        size_t n = 0;
        std::error_code error;
        for (const auto& e : fs::directory_iterator(catalogue + "/entries", error))
            n += e.path().extension() == ".json";
        return n;
    };
    for (int i = 0; i < 2000 && entries() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const size_t before = entries();
    ASSERT_GE(before, 5u);
    ASSERT_LT(before, 20u) << "the run ended before it was killed";
    for (const auto& e : fs::directory_iterator(catalogue + "/entries")) {
        if (e.path().extension() != ".json") continue;
        const Value entry = json_file(e.path());
        EXPECT_TRUE(entry.is(Value::Kind::object)) << e.path() << " is not whole";
        EXPECT_TRUE(fs::exists(catalogue + "/records/" + at(entry, "record").text)) << e.path();
    }

    const Lines resumed = archive({"record", "--resume", catalogue, c.images_dir()});
    EXPECT_EQ(resumed.run.status, 0) << resumed.run.err;
    EXPECT_EQ(resumed.lines.size(), 20u - before);
    EXPECT_EQ(entries(), 20u);
    EXPECT_TRUE(fs::is_empty(catalogue + "/tmp"));
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(catalogue + "/records"), {})), 20u);
    EXPECT_FALSE(at(json_file(catalogue + "/run.json"), "finished").is(Value::Kind::null));
    const Lines checked = archive({"check", catalogue});
    EXPECT_EQ(checked.run.status, 0) << checked.run.err;
    EXPECT_EQ(checked.lines.size(), 20u);
}

// The README's recipe for several machines, with this machine (':') as
// the only one: the lines of each image's check, put together by parallel.
TEST(ArchiveParallel, TheReadmeRecipeRunsThroughGnuParallel) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd", "parallel", "bash");
    Recorded r;
    flip_byte(r.image(0).path, 0, 10);
    const std::vector<uint8_t> bytes = read_bytes(std::string(KORVELT_SOURCE_DIR) + "/README.md");
    const std::string readme(bytes.begin(), bytes.end());
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(readme, m,
                          std::regex("\n +(korvelt-archive list (\\S+) \\|\n +parallel --sshlogin )(\\S+)"
                                     "( korvelt-archive check .*)\n +(korvelt-archive summary .*)\n")))
        << "no recipe in the README";
    std::string recipe = m[1].str() + ":" + m[4].str() + "\n" + m[5].str() + "\n";
    recipe = std::regex_replace(recipe, std::regex(m[2].str()), r.catalogue);
    recipe = std::regex_replace(recipe, std::regex("results\\.jsonl"), r.dir.file("results.jsonl"));
    const ToolResult run = run_tool(
        {"env", "-i", "HOME=" + r.dir.path(),
         "PATH=" + fs::path(KORVELT_ARCHIVE_BINARY).parent_path().string() + ":/usr/local/bin:/usr/bin:/bin",
         "bash", "-c", recipe});
    // The summary's exit status: one image changed.
    EXPECT_EQ(run.status, 1) << recipe << run.err;
    EXPECT_NE(run.out.find("  changed           1\n"), std::string::npos) << run.out;
    const std::vector<uint8_t> results = read_bytes(r.dir.file("results.jsonl"));
    std::stringstream lines(std::string(results.begin(), results.end()));
    std::map<std::string, std::string> status;
    for (std::string line; std::getline(lines, line);) {
        const Value v = *inspect::json::parse(line);
        status[at(v, "image").text] = at(v, "status").text;
    }
    ASSERT_EQ(status.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(status[r.image(i).path], i == 0 ? "changed" : "same");
}

// On a terminal: a progress bar and the table at the end; no question and no
// pause, with nothing typed.
TEST(ArchiveCheck, OnATerminalABarAndATableAndNothingAsked) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    Recorded r;
    put_file(volume_of(r.image(4).path, true), "::/COMMAND.COM", "another shell");
    const RunResult t = run_binary_on_pty(KORVELT_ARCHIVE_BINARY, {"check", "-j", "1", r.catalogue}, {}, {},
                                          DEFAULT_RUN_TIMEOUT, true, true);
    EXPECT_EQ(t.status, 1);
    EXPECT_FALSE(t.timed_out);
    EXPECT_NE(t.out.find("] 3/5 images"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("5 images checked\n  same              4\n  changed           1\nNot the same:\n"
                         "  changed      " +
                         r.image(4).path + "  (shell_entry, shell_sum)\n"),
              std::string::npos)
        << t.out;
    // Elsewhere the lines alone.
    const Lines piped = archive({"check", r.catalogue});
    EXPECT_EQ(piped.run.err, "");
    EXPECT_EQ(piped.lines.size(), 5u);
}

// A boot record whose BPB a virus overwrote: DOS cannot read the drive,
// and what the BIOS reads is compared still.
TEST(ArchiveCheck, ADriveDosCannotReadIsComparedThroughTheBios) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    Recorded r;
    std::vector<uint8_t> boot = read_sector(r.image(0).path, 63);
    std::fill(boot.begin() + 11, boot.begin() + 36, 0);
    write_sector(r.image(0).path, 63, boot);
    const Lines l = archive({"check", r.catalogue, r.image(0).path});
    EXPECT_EQ(l.run.status, 1) << l.run.err;
    ASSERT_EQ(l.lines.size(), 1u);
    EXPECT_EQ(at(l.lines[0], "status").text, "changed") << at(l.lines[0], "error").text;
    EXPECT_EQ(rows_where(l.lines[0], "verdict", "changed"), std::vector<std::string>{"boot_sector"});
    EXPECT_EQ(rows_where(l.lines[0], "digest", "changed"), std::vector<std::string>{"boot_sector"});
    EXPECT_EQ(rows_where(l.lines[0], "digest", "same"), std::vector<std::string>{"mbr"});
    EXPECT_NE(at(at(l.lines[0], "unreadable"), "why").text.find("C: cannot be read"), std::string::npos)
        << inspect::json::write(l.lines[0]);
}

// The catalogue's own files: the program file that the program-file row
// records is the catalogue's copy; an image recorded again gets a new
// record and its old one goes; a check resumed leaves out what it did.
TEST(ArchiveCatalogue, TheProgramFileIsTheCataloguesAndRecordsAreReplacedWhole) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    Recorded r;
    std::string program;
    for (const auto& e : fs::directory_iterator(r.catalogue + "/program")) program = e.path();
    const Value entry = json_file(r.entry_of(0));
    EXPECT_EQ(fs::path(program).filename().string(), at(entry, "program").text);
    const check_record rec = record_of(read_bytes(r.catalogue + "/records/" + at(entry, "record").text));
    EXPECT_EQ(std::string(rec.self_entry.name), at(entry, "program").text);

    // A program file changed changes the program-file rows of every image.
    const std::vector<uint8_t> kept = read_bytes(program);
    const auto time = fs::last_write_time(program);
    std::vector<uint8_t> other = kept;
    other[100] ^= 1;
    write_bytes(program, other);
    fs::last_write_time(program, time);
    const Lines changed = archive({"check", r.catalogue});
    EXPECT_EQ(changed.run.status, 1);
    for (const Value& line : changed.lines)
        EXPECT_EQ(rows_where(line, "verdict", "changed"), std::vector<std::string>{"self_sum"});
    write_bytes(program, kept);
    fs::last_write_time(program, time);

    // Recorded again: the second record, the first one gone.
    const Lines again = archive({"record", r.catalogue, r.image(0).path});
    ASSERT_EQ(again.lines.size(), 1u);
    const std::string id = at(entry, "record").text.substr(0, at(entry, "record").text.find('.'));
    EXPECT_EQ(at(again.lines[0], "record").text, id + ".2.dat");
    EXPECT_FALSE(fs::exists(r.catalogue + "/records/" + id + ".1.dat"));
    EXPECT_TRUE(fs::exists(r.catalogue + "/records/" + id + ".2.dat"));

    // Resumed from a run stopped after two lines: the other three, and the
    // table and exit status of all five.
    const Lines first = archive({"check", r.catalogue});
    const std::string stopped = r.dir.file("stopped.jsonl");
    write_bytes(stopped,
                to_bytes(inspect::json::write_line(first.lines[0]) +
                         inspect::json::write_line(first.lines[1]) + "{\"format\":1,\"image\":\"cut sh"));
    const Lines rest = archive({"check", "--resume", stopped, r.catalogue});
    EXPECT_EQ(rest.run.status, 0);
    std::set<std::string> images;
    for (const Value& line : rest.lines) images.insert(at(line, "image").text);
    EXPECT_EQ(images.size(), 3u);
    EXPECT_FALSE(images.count(at(first.lines[0], "image").text));
}

// A directory is walked for its disks: the catalogue inside it and files
// that are no disk are left out.
TEST(ArchiveRecord, AWalkLeavesOutTheCatalogueAndWhatIsNoDisk) {
    REQUIRE_DISK_TOOLS();
    REQUIRE_TOOLS("qemu-img", "qemu-nbd");
    TempDir dir;
    Collection c(dir.path(), 5);
    write_bytes(c.images_dir() + "/README.txt", to_bytes("a note of the archive's, no disk"));
    make_blank(c.images_dir() + "/blank.img", 1024 * 1024);
    const std::string catalogue = c.images_dir() + "/catalogue";
    Lines first = archive({"record", catalogue, c.images_dir()});
    Lines second = archive({"record", catalogue, c.images_dir()});
    for (const Lines* l : {&first, &second}) {
        EXPECT_EQ(l->run.status, 0) << l->run.err;
        std::set<std::string> images;
        for (const Value& line : l->lines) images.insert(at(line, "image").text);
        std::set<std::string> expected;
        for (const CollectionImage& image : c.images()) expected.insert(image.path);
        EXPECT_EQ(images, expected);
    }
    // Named, a disk with nothing on it is taken, and the machine and korvelt's
    // install say why it cannot be recorded.
    std::vector<uint8_t> sector(512, 0);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    write_sector(c.images_dir() + "/blank.img", 0, sector);
    const Lines blank = archive({"record", catalogue, c.images_dir() + "/blank.img"});
    EXPECT_EQ(blank.run.status, 2);
    ASSERT_EQ(blank.lines.size(), 1u);
    EXPECT_EQ(at(blank.lines[0], "status").text, "unreadable");
    EXPECT_EQ(at(blank.lines[0], "error").text,
              "A: there is no such drive (the boot drive: no hard disk gives a drive C:); "
              "Error reading boot record from disk A.");
}

// A command line or an environment it cannot take: one line, status 2; a
// setting refused in korvelt's own words.
TEST(ArchiveCommandLine, WhatItCannotTakeIsOneLineAndStatusTwo) {
    TempDir dir;
    const RunResult korvelt = run_binary(KORVELT_BINARY, {"-t"}, {{"KORVELT_LOCK_WAIT", "soon"}});
    const std::string LOCK_WAIT_REFUSED = korvelt.err.substr(9, korvelt.err.size() - 10);
    const struct {
        std::vector<std::string> args;
        Env env;
        std::string line;
    } cases[] = {
        {{}, {}, "no command given (korvelt-archive --help tells more)"},
        {{"frobnicate"}, {}, "unknown command 'frobnicate' (korvelt-archive --help tells more)"},
        {{"check", "--fast", "x"}, {}, "unknown option --fast (korvelt-archive --help tells more)"},
        {{"check", "-j", "0", "x"}, {}, "-j needs a number of images from 1"},
        {{"list", "--resume", "x"}, {}, "--resume belongs to record and check"},
        {{"check", "-0", "x"}, {}, "-0 belongs to list"},
        {{"record", dir.file("c")}, {}, "record needs images: IMAGE, a directory, or --from FILE"},
        {{"check", dir.path()}, {}, dir.path() + " is no catalogue: it has no catalogue.json"},
        {{"check", dir.file("c")},
         {{"KORVELT_HD0", "x.img"}},
         "KORVELT_HD0 is set, but korvelt-archive names each image's disks and drives itself; it takes "
         "KORVELT_LOCK_WAIT, KORVELT_REFERENCE_DIRS, KORVELT_CLOCK and KORVELT_DOS"},
        {{"check", dir.file("c")}, {{"KORVELT_DOS", "2.11"}}, "DOS 2.11: korvelt needs DOS 3.0 or later"},
        {{"check", dir.file("c")}, {{"KORVELT_LOCK_WAIT", "soon"}}, LOCK_WAIT_REFUSED},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const RunResult r = run_binary(KORVELT_ARCHIVE_BINARY, c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvelt-archive: " + c.line + "\n");
    }
    const RunResult help = run_binary(KORVELT_ARCHIVE_BINARY, {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    const std::vector<uint8_t> bytes =
        read_bytes(std::string(KORVELT_SOURCE_DIR) + "/docs/korvelt-archive.1");
    const std::string manual(bytes.begin(), bytes.end());
    for (const char* command : {"record", "check", "list", "summary"}) {
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
        EXPECT_NE(manual.find(std::string(".B korvelt-archive ") + command + "\n"), std::string::npos)
            << command;
    }
}

}   // namespace
