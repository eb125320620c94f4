#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "inspect/commands.h"
#include "inspect/text.h"
#include "pc/common/unique_fd.h"
#include "pc/dos/partition_table.h"
#include "record/check_record.h"

namespace inspect {

using json::Value;
namespace fs = std::filesystem;

namespace {

// The keys of a sidecar and whether each is a number.
const struct {
    const char* key;
    bool number;
} SIDECAR_KEYS[] = {{"format", true},   {"kept", false}, {"image", false},   {"bios_drive", true},
                    {"cylinder", true}, {"head", true},  {"sector", true},   {"sector_number", true},
                    {"count", true},    {"time", false}, {"program", false}, {"operation", false}};

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the kept bytes look like.
std::string what_it_is(const std::string& bytes, uint64_t sector_number) {
    if (bytes.size() < SECTOR_SIZE) return "data";
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    if (sector_number == 0 && pc::valid_partition_table(s)) return "a master boot record";
    if (pc::looks_like_fat_boot_sector(s))
        return "a boot record, OEM name \"" + shown(bytes.substr(3, 8), true) + "\"";
    if (s[510] == 0x55 && s[511] == 0xAA) return "a sector with the 55AA signature";
    return "data";
}

// The bytes at the kept place of the image file as it is now.
std::optional<std::string> image_now(const std::string& image, uint64_t sector_number, size_t bytes) {
    pc::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out(bytes, '\0');
    const ssize_t n = ::pread(fd.get(), out.data(), bytes, off_t(sector_number * SECTOR_SIZE));
    if (n != ssize_t(bytes)) return std::nullopt;
    return out;
}

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One sidecar and its data file; false when the pair is damaged.
bool report_pair(Report& r, const fs::path& dir, const fs::path& sidecar) {
    auto e = r.entry(sidecar.filename().string());
    r.field("sidecar", "", Value::of(sidecar.filename().string()));
    std::string problem;
    std::optional<json::Value> doc;
    if (auto text = read_text(sidecar)) {
        std::string why;
        doc = json::parse(*text, &why);
        if (!doc) problem = "the sidecar is no JSON document: " + why;
    } else {
        problem = "the sidecar cannot be read";
    }
    for (const auto& k : SIDECAR_KEYS) {
        if (!problem.empty()) break;
        const json::Value* v = doc->find(k.key);
        if (!v || (k.number ? !v->integer() || *v->integer() < 0 : !v->is(json::Value::Kind::string)))
            problem = std::string("the sidecar lacks a right \"") + k.key + "\"";
    }
    std::optional<std::string> data;
    if (problem.empty()) {
        data = read_text(dir / doc->find("kept")->text);
        const uint64_t expected = uint64_t(*doc->find("count")->integer()) * SECTOR_SIZE;
        if (!data)
            problem = "its data file " + doc->find("kept")->text + " is missing";
        else if (data->size() != expected)
            problem = "its data file holds " + std::to_string(data->size()) + " bytes, not " +
                      std::to_string(expected);
    }
    r.field("problem", "", problem.empty() ? Value() : Value::of(problem));
    if (!problem.empty()) {
        r.field("kept", "", Value());
        r.field("image_now", "", Value());
        r.field("undo", "", Value());
        r.line("damaged: " + problem);
        return false;
    }
    const auto number = [&](const char* key) { return uint64_t(*doc->find(key)->integer()); };
    const std::string image = doc->find("image")->text;
    const uint64_t sector_number = number("sector_number"), count = number("count");
    r.field("kept", "", *doc);
    r.line("kept " + std::to_string(count) + " sector" + (count == 1 ? "" : "s") + " of " + image + " at " +
           std::to_string(sector_number) + " (BIOS drive " + hex8h(uint8_t(number("bios_drive"))) +
           ", cylinder " + std::to_string(number("cylinder")) + ", head " + std::to_string(number("head")) +
           ", sector " + std::to_string(number("sector")) + ")");
    r.line("before " + doc->find("program")->text + " " + doc->find("operation")->text + " wrote there, " +
           doc->find("time")->text + ": " + what_it_is(*data, sector_number));
    const auto now = image_now(image, sector_number, data->size());
    const char* state = !now ? "unreadable" : *now == *data ? "kept bytes" : "other bytes";
    r.field("image_now", "", Value::of(state));
    r.line(!now            ? std::string("the image cannot be read now")
           : *now == *data ? "the image holds these bytes again: the write was undone"
                           : "the image holds other bytes there now");
    const std::string undo = "dd if=" + shell_quoted((dir / doc->find("kept")->text).string()) +
                             " of=" + shell_quoted(image) + " bs=512 seek=" + std::to_string(sector_number) +
                             " count=" + std::to_string(count) + " conv=notrunc";
    r.field("undo", "", Value::of(undo));
    r.line("undo: " + undo);
    return true;
}

}   // namespace

int run_show_kept(Report& r, const Options& o) {
    if (o.args.size() != 1 || o.args[0].host)
        throw Failure("show-kept takes the directory KORVELT_KEEP names");
    std::error_code error;
    const fs::path dir = fs::absolute(o.args[0].text, error);
    std::vector<fs::path> sidecars, data;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::path p = it->path();
        if (p.extension() == ".json") sidecars.push_back(p);
        if (p.extension() == ".bin") data.push_back(p);
    }
    if (error) throw Failure("cannot read " + dir.string() + ": " + error.message());
    std::sort(sidecars.begin(), sidecars.end());
    bool damaged = false;
    {
        auto list = r.list("kept", "");
        for (const fs::path& s : sidecars) damaged = !report_pair(r, dir, s) || damaged;
    }
    {
        // Data whose sidecar is gone tells no more where it came from.
        auto list = r.list("without_sidecar", "");
        std::sort(data.begin(), data.end());
        for (const fs::path& d : data) {
            fs::path s = d;
            s.replace_extension(".json");
            if (std::find(sidecars.begin(), sidecars.end(), s) != sidecars.end()) continue;
            damaged = true;
            r.field("", "", Value::of(d.filename().string()));
            r.line(d.filename().string() + ": kept data without its sidecar");
        }
    }
    r.field("count", "", Value::of(uint64_t(sidecars.size())));
    r.line(sidecars.empty() ? "Nothing kept in " + dir.string() + "."
                            : std::to_string(sidecars.size()) + " kept write" +
                                  (sidecars.size() == 1 ? "" : "s") + " in " + dir.string() + ".");
    return damaged ? 1 : 0;
}

}   // namespace inspect
