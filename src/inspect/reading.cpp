// SPDX-License-Identifier: MIT
#include "inspect/reading.h"

#include <algorithm>
#include <cstring>

#include "frame/state.h"
#include "inspect/decode.h"
#include "inspect/diff.h"
#include "inspect/live.h"
#include "inspect/text.h"
#include "platform/bios.h"

namespace inspect {

using json::Value;

namespace {

bool has(const std::vector<std::string>& changed, const char* field) {
    return std::find(changed.begin(), changed.end(), field) != changed.end();
}

// Every changed field is one of `allowed`.
bool only(const std::vector<std::string>& changed, std::initializer_list<const char*> allowed) {
    for (const std::string& c : changed)
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return c == a; })) return false;
    return !changed.empty();
}

bool regions_only(const std::vector<Region>& changed, std::initializer_list<const char*> names) {
    for (const Region& g : changed)
        if (std::none_of(names.begin(), names.end(), [&](const char* n) { return g.name == n; }))
            return false;
    return true;
}

struct Pattern {
    std::string id, text;
    std::optional<Found> place = std::nullopt;   // where the recorded sector is now
};

// The code of a sector replaced and its table or BPB kept: a new boot loader,
// or a virus; the pattern of one that keeps the original is the original
// found elsewhere on the disk.
std::optional<Pattern> replaced_code(const char* field, const uint8_t* before, const uint8_t* after,
                                     const std::vector<Region>& regions,
                                     std::initializer_list<const char*> code, uint32_t own_sector,
                                     const char* what, const char* kept) {
    const std::vector<Region> changed = changed_regions(before, after, regions);
    if (changed.empty() || !regions_only(changed, code)) return std::nullopt;
    const uint8_t drive = stored_rec.bios_drive;
    if (auto found = find_elsewhere(drive, before, SECTOR_SIZE, own_sector))
        return Pattern{std::string(field) + "_code_kept_elsewhere",
                       std::string("The code of the ") + what + " was replaced while its " + kept +
                           " stayed, and the recorded " + what + " is now at " +
                           place_text(found->at, found->sector_number) +
                           " of the same disk: the pattern of a boot-sector virus that keeps the sector it "
                           "replaces. korvelt -r writes the recorded sector back.",
                       found};
    return Pattern{std::string(field) + "_code_replaced",
                   std::string("The code of the ") + what + " was replaced while its " + kept +
                       " stayed: a new boot loader, or a virus that does not keep the original anywhere on "
                       "the disk."};
}

std::vector<Pattern> patterns(const std::vector<std::string>& changed) {
    const check_record& a = stored_rec;
    const check_record& b = current_rec;
    std::vector<Pattern> out;
    if (only(changed, {"self_entry", "self_sum"}))
        out.push_back({"program_file_changed",
                       "Only the program file changed: KORVELT itself was upgraded or moved. korvelt -i "
                       "records the new one."});
    const std::vector<Region> boot_changes =
        changed_regions(a.boot_sector, b.boot_sector, boot_regions(a.boot_sector));
    if (has(changed, "volume_label") && only(changed, {"volume_label", "boot_sector"}) &&
        regions_only(boot_changes, {"BS_VolLab", "BS_VolID"}))
        out.push_back(
            {"relabel", "Only the volume label changed (in the directory" +
                            std::string(boot_changes.empty() ? "" : " and in the boot record's BPB") +
                            "): the drive was relabelled."});
    if (has(changed, "dos_version") && (has(changed, "bio_entry") || has(changed, "bio_sum") ||
                                        has(changed, "dos_entry") || has(changed, "dos_sum")))
        out.push_back({"dos_upgrade",
                       "The DOS version and the system files changed together: DOS was upgraded or "
                       "reinstalled. korvelt -i records the new system."});
    if (has(changed, "mbr") && is_hard_disk(a.bios_drive))
        if (auto p = replaced_code("mbr", a.mbr, b.mbr, mbr_regions(),
                                   {"boot code", "disk signature", "bytes after the disk signature"}, 0,
                                   "master boot record", "partition table"))
            out.push_back(*p);
    if (has(changed, "boot_sector")) {
        std::optional<pc::Chs> g = bios_geometry(a.bios_drive);
        std::optional<uint32_t> own;
        if (g)
            own = pc::chs_to_lba(
                *g, {packed_cylinder(a.bios_cyl, a.bios_sect), a.bios_head, packed_sector(a.bios_sect)});
        if (own)
            if (auto p =
                    replaced_code("boot_sector", a.boot_sector, b.boot_sector, boot_regions(a.boot_sector),
                                  {"jump (BS_jmpBoot)", "boot code"}, *own, "boot record", "BPB"))
                out.push_back(*p);
    }
    if (only(changed, {"record_sum"}) && memcmp(&a.bios_drive, &b.bios_drive, 4) != 0 &&
        memcmp(a.boot_sector, b.boot_sector, SECTOR_SIZE) == 0)
        out.push_back(
            {"location_changed",
             "Only the captured location changed: DOS reads the same boot record from another place "
             "now, so the geometry of BIOS drive " +
                 hex8h(a.bios_drive) +
                 " changed (a KORVELT_HDn_CHS setting, or the image's own geometry). Do not repair: "
                 "korvelt -r would write the boot record to the recorded place, another sector now."});
    if (has(changed, "comspec") && only(changed, {"comspec", "shell_entry", "shell_sum"}))
        out.push_back({"comspec_changed",
                       "COMSPEC names another shell now; the rest of the start-up path is as recorded."});
    return out;
}

}   // namespace

void report_reading(Report& r, const std::vector<std::string>& changed) {
    auto list = r.list("reading", "");
    for (const Pattern& p : patterns(changed)) {
        auto e = r.entry("");
        r.field("pattern", "", Value::of(p.id));
        r.field("text", "", Value::of(p.text));
        r.field("place", "", p.place ? place_json(p.place->at, p.place->sector_number) : Value());
        r.line("What this looks like: " + p.text);
    }
}

}   // namespace inspect
