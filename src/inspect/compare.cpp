// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstring>

#include "inspect/commands.h"
#include "inspect/decode.h"
#include "inspect/diff.h"

namespace inspect {

using json::Value;

namespace {

std::vector<Region> entry_parts() {
    return {{0, 1, "attrib"}, {1, 2, "time"}, {3, 2, "date"}, {5, 4, "size"}, {9, 13, "name"}};
}

// The regions a field's diff names, or none for a field whose values say all.
std::optional<std::vector<Region>> regions_of(const RecordField& f, const check_record& a) {
    const std::string name = f.name;
    if (name == "mbr") return mbr_regions();
    if (name == "boot_sector") return boot_regions(a.boot_sector);
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_entry") == 0) return entry_parts();
    if (name == "reserved") return std::vector<Region>{{0, f.size, "reserved"}};
    return std::nullopt;
}

void report_integrity(Report& r, const CheckFile& f, const char* key, const char* label) {
    report_file(r, f, key, label);
    const bool header = header_right(f.rec), sum = computed_sum(f.rec) == get32(f.rec.record_sum);
    auto deeper = r.indented();
    r.line(std::string(header                   ? "its header is right"
                       : has_header_text(f.rec) ? "its header is of another version"
                                                : "it is no checksum file") +
           ", its record sum " + (sum ? "holds" : "is wrong"));
}

}   // namespace

int run_compare(Report& r, const Options& o) {
    if (o.args.size() != 2)
        throw Failure("compare takes two checksum files: FILE-A FILE-B, each a DOS path or --host PATH");
    const CheckFile a = load_file(o.args[0]), b = load_file(o.args[1]);
    report_integrity(r, a, "a", "A");
    report_integrity(r, b, "b", "B");
    unsigned differences = 0;
    {
        auto list = r.list("fields", "");
        for (const RecordField& f : record_fields()) {
            auto e = r.entry("");
            const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a.rec) + f.offset;
            const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b.rec) + f.offset;
            const bool changed = memcmp(pa, pb, f.size) != 0;
            differences += changed;
            const FieldValue va = field_value(a.rec, f.name, r.terminal());
            const FieldValue vb = field_value(b.rec, f.name, r.terminal());
            r.field("field", "", Value::of(f.name));
            r.field("changed", "", Value::of(changed));
            r.field("a", "", va.json);
            r.field("b", "", vb.json);
            char head[64];
            snprintf(head, sizeof head, "%-13s %-8s ", f.name, changed ? "changed" : "same");
            if (!changed) {
                r.line(head + va.shown);
                r.field("diff", "", Value());
                continue;
            }
            r.line(head);
            {
                auto deeper = r.indented(2);
                r.line("A  " + va.shown);
                r.line("B  " + vb.shown);
                if (va.shown == vb.shown)
                    r.line("(the two differ in bytes that are not shown, such as those after a text's end)");
            }
            auto regions = regions_of(f, a.rec);
            if (!regions) {
                r.field("diff", "", Value());
                continue;
            }
            auto deeper = r.indented(2);
            report_diff(r, pa, pb, *regions, {"a", "b"});
        }
    }
    r.field("differences", "", Value::of(differences));
    r.line(differences == 0
               ? std::string("The two records are the same, byte for byte.")
               : std::to_string(differences) + " field" + (differences == 1 ? " differs." : "s differ."));
    return differences ? 1 : 0;
}

}   // namespace inspect
