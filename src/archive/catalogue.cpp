// SPDX-License-Identifier: MIT
#include "archive/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pc/common/sha256.h"

namespace archive {

namespace {

namespace fs = std::filesystem;

constexpr size_t ID_DIGITS = 16;
const char* const DIRECTORIES[] = {"program", "entries", "records", "tmp"};

std::string why() { return std::strerror(errno); }

bool sync_directory(const std::string& dir) {
    pc::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

bool write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool is_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_number(const std::string& s) {
    return !s.empty() && s.size() < 10 && s[0] != '0' &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string id_base(const std::string& image) {
    return pc::sha256_hex(image.data(), image.size()).substr(0, ID_DIGITS);
}

std::string nth_id(const std::string& base, unsigned n) {
    return n == 1 ? base : base + "-" + std::to_string(n);
}

// The names in a directory, without "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir, error)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}   // namespace

bool write_whole(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    pc::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return false;
    const bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (!written || ::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return sync_directory(fs::path(path).parent_path().string());
}

std::optional<std::string> read_text(const std::string& path) {
    pc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, size_t(n));
    }
}

Catalogue Catalogue::open(const std::string& given, bool create, const std::string& program) {
    std::error_code error;
    if (create && !fs::exists(given, error) && !fs::create_directory(given, error))
        throw Stop("cannot make the catalogue " + given + ": " + error.message());
    Catalogue c;
    c.path_ = fs::weakly_canonical(fs::absolute(given, error), error).string();
    if (!fs::is_directory(c.path_, error)) throw Stop(given + " is no catalogue: not a directory");
    const std::string description = c.path_ + "/catalogue.json";
    if (auto text = read_text(description)) {
        std::string problem;
        auto doc = inspect::json::parse(*text, &problem);
        const Value* format = doc ? doc->find("format") : nullptr;
        const Value* name = doc ? doc->find("program") : nullptr;
        if (!format || format->integer() != 1 || !name || !name->is(Value::Kind::string))
            throw Stop(description + " is no catalogue of format 1");
        c.program_ = name->text;
        for (const char* dir : DIRECTORIES) fs::create_directories(c.path_ + "/" + dir, error);
        return c;
    }
    if (!create) throw Stop(given + " is no catalogue: it has no catalogue.json");
    if (!names_in(c.path_).empty())
        throw Stop("cannot make the catalogue " + given + ": the directory is not empty");
    for (const char* dir : DIRECTORIES)
        if (!fs::create_directory(c.path_ + "/" + dir, error))
            throw Stop("cannot make the catalogue " + given + ": " + error.message());
    // The program's file under its DOS name: a name of 8.3 upper-case letters.
    std::string name = fs::path(program).filename().string();
    for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::ifstream in(program, std::ios::binary);
    const std::optional<std::string> bytes =
        in ? std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {})) : std::nullopt;
    if (!bytes || in.bad()) throw Stop("cannot read " + program + ": " + why());
    if (!write_whole(c.program_dir() + "/" + name, *bytes))
        throw Stop("cannot make the catalogue " + given + ": " + why());
    c.program_ = name;
    Value d = Value::object();
    d.set("format", Value::of(1));
    d.set("created", Value::of(utc_now()));
    d.set("korvelt", Value::of(KORVELT_VERSION));
    d.set("program", Value::of(name));
    d.set("program_sha256", Value::of(pc::sha256_hex(bytes->data(), bytes->size())));
    if (!write_whole(description, inspect::json::write(d)))
        throw Stop("cannot make the catalogue " + given + ": " + why());
    return c;
}

void Catalogue::lock_for_recording() {
    lock_ = pc::UniqueFd(::open((path_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock_) throw Stop("cannot lock the catalogue " + path_ + ": " + why());
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
        throw Stop(errno == EWOULDBLOCK ? "the catalogue " + path_ + " is being recorded by another run"
                                        : "cannot lock the catalogue " + path_ + ": " + why());
}

void Catalogue::tidy(const std::vector<std::string>& named_records) {
    std::error_code error;
    for (const std::string& name : names_in(path_ + "/tmp")) fs::remove_all(path_ + "/tmp/" + name, error);
    for (const std::string& name : names_in(path_ + "/records"))
        if (std::find(named_records.begin(), named_records.end(), name) == named_records.end())
            fs::remove(record_path(name), error);
    for (const std::string& name : names_in(path_ + "/entries"))
        if (name.find(".new-") != std::string::npos) fs::remove(path_ + "/entries/" + name, error);
}

bool Catalogue::is_entry_id(const std::string& id) {
    const std::string digits = id.substr(0, ID_DIGITS);
    if (id.size() < ID_DIGITS || !is_hex(digits)) return false;
    if (id.size() == ID_DIGITS) return true;
    return id[ID_DIGITS] == '-' && is_number(id.substr(ID_DIGITS + 1));
}

std::vector<std::string> Catalogue::entry_ids() const {
    std::vector<std::string> out;
    for (const std::string& name : names_in(path_ + "/entries")) {
        const size_t dot = name.size() > 5 ? name.size() - 5 : 0;
        if (name.compare(dot, 5, ".json") == 0 && is_entry_id(name.substr(0, dot)))
            out.push_back(name.substr(0, dot));
    }
    return out;
}

std::optional<Value> Catalogue::entry(const std::string& id) const {
    const std::string path = entry_path(id);
    auto text = read_text(path);
    if (!text) {
        if (errno == ENOENT) return std::nullopt;
        throw Stop("cannot read the entry " + path + ": " + why());
    }
    std::string problem;
    auto doc = inspect::json::parse(*text, &problem);
    const Value* image = doc ? doc->find("image") : nullptr;
    if (!doc || !image || !image->is(Value::Kind::string))
        throw Stop("the entry " + path + " is damaged: " + (doc ? "it names no image" : problem));
    return doc;
}

std::optional<std::string> Catalogue::find_entry(const std::string& image) const {
    const std::string base = id_base(image);
    std::optional<Stop> damaged;
    for (unsigned n = 1;; ++n) {
        const std::string id = nth_id(base, n);
        if (!fs::exists(entry_path(id))) break;
        try {
            if (auto e = entry(id); e && e->find("image")->text == image) return id;
        } catch (const Stop& stop) {
            // Another image's, or this one's: none can tell.
            if (!damaged) damaged = stop;
        }
    }
    if (damaged) throw *damaged;
    return std::nullopt;
}

std::string Catalogue::new_entry_id(const std::string& image, const std::vector<std::string>& taken) const {
    const std::string base = id_base(image);
    for (unsigned n = 1;; ++n) {
        const std::string id = nth_id(base, n);
        if (!fs::exists(entry_path(id)) && std::find(taken.begin(), taken.end(), id) == taken.end())
            return id;
    }
}

std::optional<std::string> Catalogue::record_of(const Value& entry, const std::string& id) {
    const Value* record = entry.find("record");
    if (!record || !record->is(Value::Kind::string)) return std::nullopt;
    const std::string& name = record->text;
    const std::string head = id + ".";
    if (name.size() <= head.size() + 4 || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - 4, 4, ".dat") != 0)
        return std::nullopt;
    if (!is_number(name.substr(head.size(), name.size() - head.size() - 4))) return std::nullopt;
    return name;
}

}   // namespace archive
