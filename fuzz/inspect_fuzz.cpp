// SPDX-License-Identifier: MIT
// korvelt-inspect's decoding of a checksum record from the input, on a
// machine without disks: every field decoded in JSON and in text for a
// terminal, the diff of its two sectors against the input's next 1024
// bytes, and the input read as a JSON document, written back and read
// again to the same value. None may crash or leave a control byte on the
// terminal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "inspect/decode.h"
#include "inspect/diff.h"
#include "inspect/json.h"
#include "inspect/live.h"
#include "pc/board/machine.h"
#include "record/check_record.h"

namespace {

void boot_once() {
    static bool booted = false;
    if (booted) return;
    booted = true;
    pc::Config config;
    if (pc::boot_machine(config)) __builtin_trap();
    inspect::start_logic(config);
}

bool same(const inspect::json::Value& a, const inspect::json::Value& b) {
    return inspect::json::write(a) == inspect::json::write(b);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boot_once();
    check_record rec{};
    memcpy(&rec, data, size < RECORD_SIZE ? size : RECORD_SIZE);
    uint8_t other[2 * SECTOR_SIZE] = {};
    if (size > RECORD_SIZE)
        memcpy(other, data + RECORD_SIZE,
               size - RECORD_SIZE < sizeof other ? size - RECORD_SIZE : sizeof other);
    for (bool json : {true, false}) {
        inspect::Report r(json, true);
        inspect::report_record(r, rec);
        for (const inspect::RecordField& f : inspect::record_fields())
            inspect::field_value(rec, f.name, true);
        inspect::report_diff(r, rec.boot_sector, other, inspect::boot_regions(rec.boot_sector));
        inspect::report_diff(r, rec.mbr, other + SECTOR_SIZE, inspect::mbr_regions());
        const std::string out = r.finish();
        if (!json && out.find('\x1b') != std::string::npos) __builtin_trap();
        if (json && !inspect::json::parse(out)) __builtin_trap();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto doc = inspect::json::parse(text)) {
        auto again = inspect::json::parse(inspect::json::write(*doc));
        if (!again || !same(*doc, *again)) __builtin_trap();
    }
    return 0;
}
