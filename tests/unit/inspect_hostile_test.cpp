// SPDX-License-Identifier: MIT
// Hostile checksum files for show, check and compare: every length from 0
// to 1600 bytes of random bytes, with and without a right header, and every
// field of a sound record pushed out of range and sealed again. Each run
// either reports (status 0 or 1, a document its description accepts) or
// stops with one clear line; none may crash, which the sanitizer build sees.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/commands.h"
#include "inspect/decode.h"
#include "pc/board/machine.h"
#include "support/json_schema.h"
#include "support/system_disk.h"
#include "support/test_dirs.h"

namespace {

using namespace test;

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISK_TOOLS();
        disk = make_hard_disk(dir.file("hd.img"));
        ASSERT_EQ(run_program({"-i"}, disk.env()).status, 0);
        good = read_dos_file(disk.volume, "::/KORVELT.DAT");
        pc::Config config;
        config.hard_disks[0] = pc::DiskSetting{disk.image, {}, {}};
        config.host_drives['H'] = host.path();
        config.self = "C:\\KORVELT.EXE";
        config.comspec = "C:\\COMMAND.COM";
        ASSERT_EQ(pc::boot_machine(config), std::nullopt);
        inspect::start_logic(config);
    }
    void TearDown() override { pc::reset_machine(); }

    // show and check on H:\X.DAT holding `bytes`, in JSON; with `all`, also
    // compare, the text, and the file read from the host.
    void expect_sound(const std::vector<uint8_t>& bytes, const std::string& what, bool all = true) {
        write_bytes(host.file("X.DAT"), bytes);
        const struct {
            const char* name;
            int (*run)(inspect::Report&, const inspect::Options&);
            std::vector<inspect::Argument> args;
        } commands[] = {
            {"show", inspect::run_show, {{"H:\\X.DAT"}, {"C"}}},
            {"check", inspect::run_check, {{"H:\\X.DAT"}, {"C"}}},
            {"compare", inspect::run_compare, {{"H:\\X.DAT"}, {"C:\\KORVELT.DAT"}}},
            {"show", inspect::run_show, {{host.file("X.DAT"), true}}},
        };
        for (const auto& c : commands) {
            if (!all && (c.args[0].host || std::string(c.name) == "compare")) continue;
            for (bool json : {true, false}) {
                if (!all && !json) continue;
                inspect::reset_command_state();
                inspect::Report r(json, true);
                r.root_field("format", inspect::json::Value::of(1));
                r.root_field("command", inspect::json::Value::of(c.name));
                r.root_field("status", inspect::json::Value::of(0));
                inspect::Options o;
                o.args = c.args;
                try {
                    const int status = c.run(r, o);
                    r.root_field("status", inspect::json::Value::of(status));
                    ASSERT_TRUE(status == 0 || status == 1) << what << ": " << c.name;
                    if (json) {
                        const auto problems = schema.check(r.root(), c.name);
                        ASSERT_TRUE(problems.empty()) << what << ": " << c.name << ": " << problems[0];
                    } else {
                        ASSERT_EQ(r.finish().find('\x1b'), std::string::npos) << what;
                    }
                } catch (const inspect::Failure& f) {
                    const std::string line = f.what();
                    ASSERT_FALSE(line.empty()) << what;
                    ASSERT_EQ(line.find('\n'), std::string::npos) << what << ": " << line;
                }
            }
        }
    }

    TempDir dir, host;
    SystemDisk disk;
    std::vector<uint8_t> good;
    JsonSchema schema;
};

TEST_F(HostileFiles, EveryLengthOfRandomBytes) {
    std::mt19937 random(1992);
    for (size_t length = 0; length <= 1600; ++length) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes) b = uint8_t(random());
        // compare, the text and the host path are the same decoding again:
        // every 16th length is enough for them.
        const bool all = length % 16 == 0;
        expect_sound(bytes, "random, " + std::to_string(length) + " bytes", all);
        // The same behind the right header, so that the decoding is reached.
        for (size_t i = 0; i < length && i < 40; ++i) bytes[i] = good[i];
        expect_sound(bytes, "header and random, " + std::to_string(length) + " bytes", all);
        if (HasFatalFailure()) return;
    }
}

TEST_F(HostileFiles, EveryFieldOutOfRange) {
    for (const inspect::RecordField& f : inspect::record_fields()) {
        for (uint8_t fill : {0x00, 0xFF, 0x5C, 0x1B}) {
            check_record rec = record_of(good);
            memset(reinterpret_cast<uint8_t*>(&rec) + f.offset, fill, f.size);
            seal_record(&rec);
            expect_sound(bytes_of(rec), std::string(f.name) + " filled with " + std::to_string(fill));
            if (HasFatalFailure()) return;
        }
    }
    // Partition entries and BPB fields at their extremes, the extended
    // partition's chain among them.
    for (size_t at : {0x1BEu, 0x1CEu, 0x1DEu, 0x1EEu}) {
        for (uint8_t type : {0x05, 0x0F, 0x06, 0xEE}) {
            check_record rec = record_of(good);
            uint8_t* e = rec.mbr + at;
            memset(e, 0xFF, 16);
            e[4] = type;
            seal_record(&rec);
            expect_sound(bytes_of(rec), "partition entry at " + std::to_string(at));
        }
    }
    for (size_t at = 11; at < 62; ++at) {
        check_record rec = record_of(good);
        rec.boot_sector[at] = 0;
        rec.boot_sector[at + 1] = 0xFF;
        seal_record(&rec);
        expect_sound(bytes_of(rec), "BPB byte " + std::to_string(at));
        if (HasFatalFailure()) return;
    }
}

}   // namespace
