// SPDX-License-Identifier: MIT
// Every request the program makes or serves that passes or answers with a
// pointer has its row in dos.h or bios.h: KORVELT.COM puts pointers into
// the registers a row names and nowhere else, so a missing row breaks it
// on a real DOS alone. The program's operations run here with a recorder
// in front of each service, which notes where the pointers travel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "frame/state.h"
#include "kit/program_exit.h"
#include "pc/board/machine.h"
#include "pc/cpu/ivt.h"
#include "platform/program.h"
#include "platform/real_registers.h"
#include "support/system_disk.h"

namespace {

using namespace test;

enum Carried { PTR_IN, PTR_OUT, ES_DI_IN, VECTOR_IN, VECTOR_OUT };
const char* const CARRIED[] = {"a buffer in", "a pointer out", "a second buffer in", "a handler in",
                               "a handler out"};

// An interrupt, its AH, and what travels.
using Travel = std::tuple<uint8_t, uint8_t, Carried>;
std::set<Travel> seen;

constexpr uint8_t SLOTS[] = {INT_DISK, INT_KEYBOARD, INT_DOS, INT_ABS_READ};
int_vector services[sizeof SLOTS];

void record(size_t slot, cpu_regs& r) {
    const uint8_t n = SLOTS[slot], function = reg_hi(r.ax);
    const cpu_regs in = r;
    if (in.ptr) seen.insert({n, function, PTR_IN});
    if (in.es_di) seen.insert({n, function, ES_DI_IN});
    if (in.vector.fn) seen.insert({n, function, VECTOR_IN});
    if (n == INT_KEYBOARD) {
        // Every question is answered yes, and no key waits during the scan.
        r.ax = function == KEY_WAIT ? reg_pair(0x15, 'y') : 0;
        r.zero = true;
        return;
    }
    cpu_chain(services[slot], r);
    if (r.ptr && r.ptr != in.ptr) seen.insert({n, function, PTR_OUT});
    if (r.vector.fn && r.vector.fn != in.vector.fn) seen.insert({n, function, VECTOR_OUT});
}

template <size_t SLOT>
void recorder(cpu_regs& r) {
    record(SLOT, r);
}
constexpr int_handler RECORDERS[] = {recorder<0>, recorder<1>, recorder<2>, recorder<3>};

segment_pair pair_for(const request_pairs& p, Carried c) {
    switch (c) {
        case PTR_IN: return p.ptr_in;
        case PTR_OUT: return p.ptr_out;
        case ES_DI_IN: return p.es_di_in;
        case VECTOR_IN: return p.vector_in;
        case VECTOR_OUT: return p.vector_out;
    }
    return NO_PAIR;
}

// The program's command line; its end through INT 21h 4Ch jumps over
// everything the run itself would own.
std::vector<std::string> args;
std::vector<char*> argv;

class PointerPairs : public HardDiskTest {
protected:
    void TearDown() override {
        pc::reset_machine();
        logic_reset();
    }

    // `korvelt` with these arguments on a freshly booted machine, its output
    // dropped.
    void run(const std::vector<std::string>& arguments) {
        pc::Config config;
        config.hard_disks[0] = pc::DiskSetting{disk.image, {}, {}};
        config.self = "C:\\KORVELT.EXE";
        config.comspec = "C:\\COMMAND.COM";
        config.clock = pc::DosClock{2024, 5, 6, 7, 8, 10};
        pc::reset_machine();
        ASSERT_EQ(pc::boot_machine(config), std::nullopt);
        for (size_t i = 0; i < sizeof SLOTS; ++i) {
            services[i] = pc::ivt().get(SLOTS[i]);
            pc::ivt().set(SLOTS[i], {RECORDERS[i], "pointer recorder"});
        }
        logic_reset();
        args = arguments;
        args.insert(args.begin(), "C:\\KORVELT.EXE");
        argv.clear();
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        kit::run_to_exit([] { korvelt::main(int(args.size()), argv.data()); });
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

TEST_F(PointerPairs, EveryPointerOfTheProgramsRequestsHasItsRow) {
    seen.clear();
    run({"-i"});
    run({"-t"});
    run({"-q", "C:\\KORVELT.DAT", "C"});
    flip_byte(disk.image, 0, 10);
    flip_byte(disk.image, 63, 0x100);
    run({"-r"});
    flip_byte(disk.image, 0, 10);
    run({"-e"});

    for (const auto& [n, function, carried] : seen)
        EXPECT_TRUE(pair_for(pairs_of(n, function), carried) != NO_PAIR)
            << "INT " << std::hex << int(n) << "h function " << int(function) << "h passes "
            << CARRIED[carried] << " without a row in dos.h or bios.h";
    // The recorder saw the program's pointers travel: files, the disks'
    // reads and writes, TRUENAME's two buffers, the vectors both ways.
    const Travel expected[] = {
        {INT_DOS, DOS_OPEN, PTR_IN},           {INT_DOS, DOS_GET_DTA, PTR_OUT},
        {INT_DOS, DOS_TRUENAME, ES_DI_IN},     {INT_DOS, DOS_SET_VECTOR, VECTOR_IN},
        {INT_DOS, DOS_GET_VECTOR, VECTOR_OUT}, {INT_DISK, BIOS_READ, PTR_IN},
        {INT_DISK, BIOS_WRITE, PTR_IN},        {INT_ABS_READ, 0, PTR_IN},
    };
    for (const auto& [n, function, carried] : expected)
        EXPECT_TRUE(seen.count({n, function, carried}))
            << "INT " << std::hex << int(n) << "h function " << int(function) << "h never passed "
            << CARRIED[carried];
}

}   // namespace
