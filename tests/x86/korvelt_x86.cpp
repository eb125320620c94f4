// SPDX-License-Identifier: MIT
// korvelt-x86: a .COM program, KORVELT.COM above all, run on a real-mode
// x86 emulator (libx86emu) with the emulated PC serving its interrupts, so
// that the end-to-end tests run the DOS build too. Not installed.
//
//   korvelt-x86 PROGRAM.COM [arguments]
//
// The machine comes from the environment as for korvelt, KORVELT_FAULTS as
// for korvelt-faults. Every vector of the table in emulated memory starts
// at a stub in segment F000h: INT FEh, then IRET (RETF for 25h, which
// leaves the caller's flags on the stack). INT FEh traps to the host, which
// knows the service by the stub it came from: 21h, 16h and 25h go to the
// machine's DOS and keyboard, 13h to the machine's BIOS. The machine's own
// slot 13h, through which its DOS reaches the disks, runs whatever the
// table in emulated memory holds for 13h, so a handler the program put
// there sees DOS's requests before the BIOS does, as on a real PC.
#include <unistd.h>
#include <x86emu.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/faults.h"
#include "pc/board/machine.h"
#include "pc/board/process.h"
#include "pc/cpu/trace.h"
#include "pc/host/console.h"
#include "pc/host/terminal.h"
#include "pc/settings/config.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/memory.h"
#include "platform/real_registers.h"
#include "platform/regs.h"

namespace {

// 1 MB, and the 64 KB above it that segment FFFFh reaches; a buffer that
// starts there may run on for up to 64 KB more in the host's copy.
constexpr uint32_t MEMORY_SIZE = 0x110000;
constexpr uint32_t HOST_MEMORY_SIZE = MEMORY_SIZE + 0x10000;
constexpr uint16_t TRAP_SEGMENT = 0xF000;
constexpr uint16_t RETURN_STUB = 0x0400;            // where a nested run ends
constexpr uint16_t BOUNCE_SEGMENT = 0x0060;         // 64 KB for the buffers of DOS's disk requests
constexpr uint16_t NESTED_STACK_SEGMENT = 0x1060;   // 2 KB
constexpr uint16_t NESTED_STACK_DEPTH = 0x200;
constexpr uint16_t ENVIRONMENT_SEGMENT = 0x1100;   // 4 KB
constexpr uint16_t PSP_SEGMENT = 0x1200;
constexpr uint16_t MEMORY_TOP = 0xA000;   // 640 KB
constexpr uint16_t PROGRAM_START = 0x100;
constexpr uint32_t PROGRAM_MAX = 0xFF00;
constexpr uint8_t TRAP_INT = 0xFE;
constexpr uint8_t INT_TERMINATE_PROGRAM = 0x20;
constexpr uint8_t INT_ABS_WRITE = 0x26;
constexpr uint8_t OPCODE_INT = 0xCD, OPCODE_IRET = 0xCF, OPCODE_RETF = 0xCB;
constexpr uint16_t TAIL_MAX = 126;
constexpr int RUNNER_FAILED = 3;
constexpr uint16_t CONSOLE_DEVICE = DEVICE_CHARACTER | DEVICE_CONSOLE_OUTPUT | DEVICE_CONSOLE_INPUT;

[[noreturn]] void fail(const std::string& text) {
    fprintf(stderr, "korvelt-x86: %s\n", text.c_str());
    pc::restore_terminal();
    exit(RUNNER_FAILED);
}

struct EmuDone {
    void operator()(x86emu_t* e) const { x86emu_done(e); }
};

struct Block {
    uint16_t segment;
    uint16_t paragraphs;
};

// The emulated CPU and memory, and the machine's services behind the stubs.
struct Runner {
    std::vector<uint8_t> memory = std::vector<uint8_t>(HOST_MEMORY_SIZE);
    std::unique_ptr<x86emu_t, EmuDone> emu;
    int_vector bios_disk{};
    std::vector<Block> blocks;
    int nesting = 0;

    uint8_t* host(uint16_t seg, uint16_t off) { return memory.data() + uint32_t(seg) * 16 + off; }
    uint16_t word_at(uint32_t linear) const { return uint16_t(memory[linear] | memory[linear + 1] << 8); }
    void put_word(uint32_t linear, uint16_t value) {
        memory[linear] = uint8_t(value);
        memory[linear + 1] = uint8_t(value >> 8);
    }
    x86emu_regs_t& x() { return emu->x86; }
    void set_segment(sel_t* s, uint16_t value) { x86emu_set_seg_register(emu.get(), s, value); }
};

Runner& runner() {
    static Runner r;
    return r;
}

// --- registers --------------------------------------------------------------

uint16_t& offset_register(x86emu_regs_t& x, segment_pair p) {
    switch (p) {
        case PAIR_DS_SI: return x.R_SI;
        case PAIR_DS_BX:
        case PAIR_ES_BX: return x.R_BX;
        case PAIR_ES_DI: return x.R_DI;
        default: return x.R_DX;
    }
}

uint16_t segment_register(x86emu_regs_t& x, segment_pair p) {
    return p == PAIR_ES_BX || p == PAIR_ES_DI ? x.R_ES : x.R_DS;
}

void* pointer_in(segment_pair p) {
    Runner& u = runner();
    if (p == NO_PAIR) return nullptr;
    return u.host(segment_register(u.x(), p), offset_register(u.x(), p));
}

// A pointer of the machine into emulated memory, as the program's segment
// and an offset where it lies in that segment.
void put_pointer(segment_pair p, const void* ptr) {
    Runner& u = runner();
    const uint8_t* at = static_cast<const uint8_t*>(ptr);
    if (at < u.memory.data() || at >= u.memory.data() + HOST_MEMORY_SIZE)
        fail("a DOS answer points outside memory");
    uint32_t linear = uint32_t(at - u.memory.data());
    uint32_t base = uint32_t(PSP_SEGMENT) * 16;
    uint16_t seg = linear >= base && linear - base <= 0xFFFF ? PSP_SEGMENT : uint16_t(linear >> 4);
    uint16_t off = uint16_t(linear - uint32_t(seg) * 16);
    x86emu_set_seg_register(u.emu.get(), p == PAIR_ES_BX || p == PAIR_ES_DI ? u.x().R_ES_SEL : u.x().R_DS_SEL,
                            seg);
    offset_register(u.x(), p) = off;
}

// The six registers the CPU and the register block share, pair by pair.
std::array<uint16_t*, 6> cpu_words() {
    x86emu_regs_t& x = runner().x();
    return {&x.R_AX, &x.R_BX, &x.R_CX, &x.R_DX, &x.R_SI, &x.R_DI};
}
std::array<uint16_t*, 6> block_words(cpu_regs& r) { return {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di}; }

// The CPU's registers and carry and zero flags into r.
void take_registers(cpu_regs& r) {
    std::array<uint16_t*, 6> from = cpu_words(), to = block_words(r);
    for (size_t i = 0; i < from.size(); ++i) *to[i] = *from[i];
    r.carry = runner().x().R_FLG & F_CF;
    r.zero = runner().x().R_FLG & F_ZF;
}

// The request of the program that trapped, as the machine takes it.
cpu_regs request_of(uint8_t n) {
    cpu_regs r{};
    take_registers(r);
    request_pairs p = pairs_of(n, reg_hi(r.ax));
    r.ptr = pointer_in(p.ptr_in);
    r.es_di = pointer_in(p.es_di_in);
    return r;
}

void set_registers(cpu_regs r) {
    std::array<uint16_t*, 6> from = block_words(r), to = cpu_words();
    for (size_t i = 0; i < from.size(); ++i) *to[i] = *from[i];
}

// The flags an IRET stub returns: the caller's, with carry and zero as the
// service left them.
void set_stacked_flags(bool carry, bool zero) {
    Runner& u = runner();
    uint32_t at = u.x().R_SS_BASE + uint16_t(u.x().R_SP + 4);
    uint16_t flags = u.word_at(at);
    flags = uint16_t((flags & ~(F_CF | F_ZF)) | (carry ? F_CF : 0) | (zero ? F_ZF : 0));
    u.put_word(at, flags);
}

void answer(uint8_t n, uint8_t function, const cpu_regs& r) {
    set_registers(r);
    request_pairs p = pairs_of(n, function);
    if (p.ptr_out != NO_PAIR) put_pointer(p.ptr_out, r.ptr);
    set_stacked_flags(r.carry, r.zero);
}

// --- the machine's slot 13h: the table in emulated memory -------------------

// Runs vector n of the emulated table for a request of the machine, from
// inside a trap: the state of the interrupted run is kept aside meanwhile.
void emulated_table_13h(cpu_regs& r) {
    Runner& u = runner();
    x86emu_regs_t saved = u.x();
    // The trap's own interrupt is still pending; left there, the nested run
    // would take it again at its first instruction.
    u.x().intr_type = 0;

    // A request by sector number names its packet at DS:SI, whose buffer
    // the machine's own far pointer names; any other, its buffer at ES:BX.
    const uint8_t function = reg_hi(r.ax);
    const bool by_number = function == BIOS_EXT_READ || function == BIOS_EXT_WRITE;
    uint8_t* buffer = static_cast<uint8_t*>(r.ptr);
    size_t bytes = !buffer     ? 0
                   : by_number ? size_t(DAP_SIZE)
                               : std::min<size_t>(size_t(reg_lo(r.ax)) * SECTOR_SIZE, 0x10000);
    if (bytes) memcpy(u.host(BOUNCE_SEGMENT, 0), buffer, bytes);
    set_registers(r);
    u.set_segment(by_number ? u.x().R_DS_SEL : u.x().R_ES_SEL, BOUNCE_SEGMENT);
    if (buffer) (by_number ? u.x().R_SI : u.x().R_BX) = 0;

    if (++u.nesting * NESTED_STACK_DEPTH > 0x800) fail("interrupts nested too deep");
    uint16_t sp = uint16_t(0x800 - NESTED_STACK_DEPTH * (u.nesting - 1) - 6);
    uint16_t flags = uint16_t(0x0202 | (r.carry ? F_CF : 0) | (r.zero ? F_ZF : 0));
    uint32_t stack = uint32_t(NESTED_STACK_SEGMENT) * 16 + sp;
    u.put_word(stack, RETURN_STUB);
    u.put_word(stack + 2, TRAP_SEGMENT);
    u.put_word(stack + 4, flags);
    u.set_segment(u.x().R_SS_SEL, NESTED_STACK_SEGMENT);
    u.x().R_ESP = sp;
    u.x().R_FLG = flags & ~F_IF;
    u.set_segment(u.x().R_CS_SEL, u.word_at(INT_DISK * 4 + 2));
    u.x().R_EIP = u.word_at(INT_DISK * 4);

    x86emu_run(u.emu.get(), 0);
    --u.nesting;

    uint16_t bx = r.bx, si = r.si;
    take_registers(r);
    // BX or SI named the bounce buffer, not the caller's.
    if (buffer) r.bx = bx, r.si = si;
    if (bytes) memcpy(buffer, u.host(BOUNCE_SEGMENT, 0), bytes);
    u.x() = saved;
}

// --- services ---------------------------------------------------------------

// DOS's memory blocks, for the program's own block and what 48h gives out.
void allocate_or_resize(uint8_t function) {
    Runner& u = runner();
    x86emu_regs_t& x = u.x();
    auto refuse = [&](uint8_t error, uint16_t largest) {
        x.R_AX = error;
        x.R_BX = largest;
        set_stacked_flags(true, x.R_FLG & F_ZF);
    };
    // The room from `seg` up to the next block other than `except`.
    auto room_at = [&](uint16_t seg, const Block* except) {
        uint32_t end = MEMORY_TOP;
        for (const Block& b : u.blocks)
            if (&b != except && b.segment >= seg && b.segment < end) end = b.segment;
        return uint16_t(end - seg);
    };
    if (function == DOS_RESIZE) {
        for (Block& b : u.blocks) {
            if (b.segment != x.R_ES) continue;
            uint16_t room = room_at(b.segment, &b);
            if (x.R_BX > room) return refuse(DOS_NO_MEMORY, room);
            b.paragraphs = x.R_BX;
            return set_stacked_flags(false, x.R_FLG & F_ZF);
        }
        return refuse(DOS_BAD_BLOCK, 0);
    }
    if (kit::faults().fail_alloc()) return refuse(DOS_NO_MEMORY, 0);
    uint16_t largest = 0;
    for (uint32_t seg = PSP_SEGMENT; seg < MEMORY_TOP;) {
        auto taken = std::find_if(u.blocks.begin(), u.blocks.end(), [&](const Block& b) {
            return b.segment <= seg && seg < b.segment + b.paragraphs;
        });
        if (taken != u.blocks.end()) {
            seg = taken->segment + taken->paragraphs;
            continue;
        }
        uint16_t room = room_at(uint16_t(seg), nullptr);
        if (room >= x.R_BX) {
            u.blocks.push_back(Block{uint16_t(seg), x.R_BX});
            x.R_AX = uint16_t(seg);
            return set_stacked_flags(false, x.R_FLG & F_ZF);
        }
        largest = std::max(largest, room);
        seg += room;
    }
    refuse(DOS_NO_MEMORY, largest);
}

// The machine's DOS names buffers by its own far pointers: the buffer of
// INT 25h's packet, and of 7305h's, is named to it anew in `copy`.
void name_packet_buffer(cpu_regs& r, uint8_t (&copy)[ABS_PACKET_SIZE]) {
    if (r.cx != ABS_PACKET_FORM || !r.ptr) return;
    memcpy(copy, r.ptr, sizeof copy);
    const far_ptr named = get32(copy + ABS_PACKET_BUFFER);
    put32(copy + ABS_PACKET_BUFFER, far_address(runner().host(uint16_t(named >> 16), uint16_t(named))));
    r.ptr = copy;
}

void dos_service() {
    Runner& u = runner();
    x86emu_regs_t& x = u.x();
    const uint8_t function = x.R_AH;
    const uint8_t al = x.R_AL;
    switch (function) {
        // The vector table is the one in emulated memory.
        case DOS_SET_VECTOR:
            u.put_word(al * 4u, x.R_DX);
            u.put_word(al * 4u + 2, x.R_DS);
            return;
        case DOS_GET_VECTOR:
            x.R_BX = u.word_at(al * 4u);
            u.set_segment(x.R_ES_SEL, u.word_at(al * 4u + 2));
            return;
        case DOS_ALLOCATE:
        case DOS_RESIZE: return allocate_or_resize(function);
        case DOS_WRITE:
            // The standard handles are the console.
            if (x.R_BX == CON_OUT || x.R_BX == CON_ERR) {
                con_write_bytes(x.R_BX, u.host(x.R_DS, x.R_DX), x.R_CX);
                x.R_AX = x.R_CX;
                return set_stacked_flags(false, x.R_FLG & F_ZF);
            }
            break;
        case DOS_IOCTL:
            // The console where the host's stream is a terminal, else a
            // file, as DOS reports a redirection.
            if (al == 0x00 && x.R_BX <= CON_ERR) {
                x.R_DX = isatty(x.R_BX) ? CONSOLE_DEVICE : 0;
                return set_stacked_flags(false, x.R_FLG & F_ZF);
            }
            break;
    }
    cpu_regs r = request_of(INT_DOS);
    uint8_t packet[ABS_PACKET_SIZE];
    if (function == DOS_FAT32 && al == DOS_FAT32_ABSOLUTE) name_packet_buffer(r, packet);
    cpu_int(INT_DOS, r);
    answer(INT_DOS, function, r);
}

void keyboard_service() {
    cpu_regs r = request_of(INT_KEYBOARD);
    cpu_int(INT_KEYBOARD, r);
    answer(INT_KEYBOARD, reg_hi(r.ax), r);
}

void bios_disk_service() {
    cpu_regs r = request_of(INT_DISK);
    const uint8_t function = reg_hi(r.ax);
    pc::cpu_int_to(nullptr, INT_DISK, runner().bios_disk, r);
    answer(INT_DISK, function, r);
}

// Returned with RETF: the flags register is the answer.
void absolute_read_service() {
    Runner& u = runner();
    cpu_regs r = request_of(INT_ABS_READ);
    uint8_t packet[ABS_PACKET_SIZE];
    name_packet_buffer(r, packet);
    cpu_int(INT_ABS_READ, r);
    set_registers(r);
    u.x().R_FLG = (u.x().R_FLG & ~F_CF) | (r.carry ? F_CF : 0);
}

void end_of_program() {
    cpu_regs r{};
    r.ax = reg_pair(DOS_EXIT, 0);
    cpu_int(INT_DOS, r);
}

// What the emulated table answers for a vector without a service.
void unused_vector() {
    runner().x().R_AH = BIOS_BAD_REQUEST;
    set_stacked_flags(true, runner().x().R_FLG & F_ZF);
}

int trap(x86emu_t* e, u8 num, unsigned type) {
    if ((type & 0xFF) == INTR_TYPE_FAULT) {
        char text[64];
        snprintf(text, sizeof text, "CPU fault %02Xh at %04X:%04X", num, e->x86.R_CS, e->x86.R_IP);
        fail(text);
    }
    // Any other INT goes through the table in emulated memory.
    if (num != TRAP_INT || e->x86.R_CS != TRAP_SEGMENT) return 0;
    uint16_t stub = uint16_t(e->x86.R_IP - 2);
    if (stub == RETURN_STUB) {
        x86emu_stop(e);
        return 1;
    }
    switch (stub / 4) {
        case INT_DISK: bios_disk_service(); break;
        case INT_KEYBOARD: keyboard_service(); break;
        case INT_DOS: dos_service(); break;
        case INT_ABS_READ: absolute_read_service(); break;
        case INT_TERMINATE_PROGRAM: end_of_program(); break;
        default: unused_vector(); break;
    }
    return 1;
}

// --- the program's start ----------------------------------------------------

void set_up_vector_table() {
    Runner& u = runner();
    for (int n = 0; n < 256; ++n) {
        u.put_word(n * 4u, uint16_t(n * 4));
        u.put_word(n * 4u + 2, TRAP_SEGMENT);
        uint8_t* stub = u.host(TRAP_SEGMENT, uint16_t(n * 4));
        stub[0] = OPCODE_INT;
        stub[1] = TRAP_INT;
        stub[2] = n == INT_ABS_READ || n == INT_ABS_WRITE ? OPCODE_RETF : OPCODE_IRET;
    }
    uint8_t* end = u.host(TRAP_SEGMENT, RETURN_STUB);
    end[0] = OPCODE_INT;
    end[1] = TRAP_INT;
}

std::string program_path(const pc::Config& config) {
    if (config.self) return *config.self;
    std::string path = "Z:\\";
    for (char c : config.exe_name) path += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return path;
}

// COMSPEC, then the program's path as DOS 3 puts it, in a block with its
// header, where a program finds the block's size.
void set_up_environment(const pc::Config& config) {
    Runner& u = runner();
    std::string env;
    if (const char* comspec = pc::machine().dos.getenv("COMSPEC"))
        env += std::string("COMSPEC=") + comspec + '\0';
    env += '\0';
    env += std::string("\x01\x00", 2) + program_path(config) + '\0';
    if (env.size() > 0x1000) fail("the environment is too long");
    memcpy(u.host(ENVIRONMENT_SEGMENT, 0), env.data(), env.size());
    uint8_t* header = u.host(ENVIRONMENT_SEGMENT - 1, 0);
    header[0] = 'M';
    u.put_word(uint32_t(ENVIRONMENT_SEGMENT - 1) * 16 + 1, PSP_SEGMENT);
    u.put_word(uint32_t(ENVIRONMENT_SEGMENT - 1) * 16 + 3, uint16_t((env.size() + 15) / 16));
}

// INT 20h at its start, the memory top, the environment and the command tail.
void set_up_psp(int argc, char** argv) {
    Runner& u = runner();
    uint8_t* psp = u.host(PSP_SEGMENT, 0);
    psp[0] = OPCODE_INT;
    psp[1] = INT_TERMINATE_PROGRAM;
    u.put_word(uint32_t(PSP_SEGMENT) * 16 + 2, MEMORY_TOP);
    u.put_word(uint32_t(PSP_SEGMENT) * 16 + 0x2C, ENVIRONMENT_SEGMENT);
    std::string tail;
    for (int i = 0; i < argc; ++i) tail += std::string(" ") + argv[i];
    if (tail.size() > TAIL_MAX) fail("the command line is longer than DOS takes");
    psp[0x80] = uint8_t(tail.size());
    memcpy(psp + 0x81, tail.data(), tail.size());
    psp[0x81 + tail.size()] = '\r';
    u.blocks.push_back(Block{PSP_SEGMENT, uint16_t(MEMORY_TOP - PSP_SEGMENT)});
    pc::machine().dos.set_dta(psp + 0x80);
}

void load_program(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) fail(std::string("cannot open ") + path);
    size_t size = fread(runner().host(PSP_SEGMENT, PROGRAM_START), 1, PROGRAM_MAX, f);
    bool too_long = fgetc(f) != EOF;
    fclose(f);
    if (size == 0 || too_long) fail(std::string(path) + " is no .COM program");
}

// The machine as korvelt-faults builds it, with drive Z: the program's
// directory.
void boot(const char* com, const char* operation, char** envp) {
    std::vector<char*> env;
    if (auto error = kit::take_fault_setting(envp, env)) exit(pc::refuse_setting(*error));
    pc::set_up_streams();
    pc::Config config;
    if (auto error = pc::parse_config(env.data(), "korvelt", config)) exit(pc::refuse_setting(*error));
    std::string path = com;
    size_t slash = path.rfind('/');
    config.exe_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    config.exe_name = slash == std::string::npos ? path : path.substr(slash + 1);
    // KORVELT.COM is an 8.3 name already: drive Z: serves it as it is.
    config.exe_dos_name = config.exe_name;
    for (char& c : config.exe_dos_name) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (operation) config.operation = operation;
    if (auto error = pc::boot_machine(config, kit::fault_options())) exit(pc::refuse_setting(*error));
    runner().bios_disk = pc::ivt().get(INT_DISK);
    pc::ivt().set(INT_DISK, int_vector{emulated_table_13h, "vector table in emulated memory"});
    set_up_environment(pc::machine().config);
}

void start_cpu() {
    Runner& u = runner();
    u.emu.reset(x86emu_new(X86EMU_PERM_RWX, X86EMU_PERM_RW));
    for (uint32_t page = 0; page < MEMORY_SIZE; page += X86EMU_PAGE_SIZE)
        x86emu_set_page(u.emu.get(), page, u.memory.data() + page);
    x86emu_set_perm(u.emu.get(), 0, MEMORY_SIZE - 1, X86EMU_PERM_RWX | X86EMU_PERM_VALID);
    x86emu_set_intr_handler(u.emu.get(), trap);
    x86emu_reset(u.emu.get());
    for (sel_t* s : {u.x().R_CS_SEL, u.x().R_DS_SEL, u.x().R_ES_SEL, u.x().R_SS_SEL})
        u.set_segment(s, PSP_SEGMENT);
    u.x().R_EIP = PROGRAM_START;
    // A RET from the program's start reaches the INT 20h at PSP:0.
    u.x().R_ESP = 0xFFFE;
    u.put_word(uint32_t(PSP_SEGMENT) * 16 + 0xFFFE, 0);
    u.x().R_FLG = 0x0202;
}

}   // namespace

int main(int argc, char** argv, char** envp) {
    if (argc < 2) {
        fprintf(stderr, "usage: korvelt-x86 PROGRAM.COM [arguments]\n");
        return 2;
    }
    boot(argv[1], argc > 2 ? argv[2] : nullptr, envp);
    set_up_vector_table();
    set_up_psp(argc - 2, argv + 2);
    load_program(argv[1]);
    pc::start_program();
    start_cpu();
    pc::quiet_terminal();
    x86emu_run(runner().emu.get(), 0);
    char text[64];
    snprintf(text, sizeof text, "the program stopped at %04X:%04X without exiting", runner().x().R_CS,
             runner().x().R_IP);
    fail(text);
}
