// SPDX-License-Identifier: MIT
// From the PSP to korvelt::main: the command tail split at blanks into
// argv, argv[0] the program's path as DOS 3 and later put it after the
// environment, and the program's block cut down to what it uses, so that
// DOS can hand out the rest. The environment stays where DOS put it.
#include <stdint.h>
#include <string.h>

#include "dos16/real_mode.h"
#include "platform/dos.h"
#include "platform/program.h"

extern "C" char __paragraphs_needed[];

namespace {

enum : uint16_t { PSP_ENVIRONMENT = 0x2C, PSP_TAIL = 0x80, TAIL_MAX = 126, ENV_MAX = 0x8000 };
enum { PATH_MAX_SIZE = 128, VALUE_MAX_SIZE = 128, ARGS_MAX = TAIL_MAX / 2 + 2 };

uint16_t env_segment;
char program_path[PATH_MAX_SIZE];
char env_value[VALUE_MAX_SIZE];
char tail[TAIL_MAX + 1];
char* args[ARGS_MAX];

// The PSP opens the program's segment, at offset 0; the compiler is not
// told so, lest it take the address for a null pointer.
const uint8_t* psp() {
    uintptr_t p = 0;
    __asm__("" : "+r"(p));
    return (const uint8_t*)p;
}

char env_char(uint16_t at) {
    char c = '\0';
    if (at < ENV_MAX) far_copy(&c, far_block(pointer_to(env_segment, at)), 1);
    return c;
}

// Past the string that starts at `at`, and its NUL.
uint16_t skip_string(uint16_t at) {
    while (env_char(at) != '\0') ++at;
    return (uint16_t)(at + 1);
}

// After the environment's last string and its empty one: a word, then the
// program's path.
void read_program_path() {
    if (!env_segment) return;
    uint16_t at = 0;
    while (env_char(at) != '\0') at = skip_string(at);
    at = (uint16_t)(at + 3);
    for (uint16_t n = 0; n + 1 < PATH_MAX_SIZE; ++n, ++at)
        if ((program_path[n] = env_char(at)) == '\0') return;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int split_tail() {
    const uint8_t* psp_tail = psp() + PSP_TAIL;
    uint16_t length = psp_tail[0] < TAIL_MAX ? psp_tail[0] : (uint16_t)TAIL_MAX;
    memcpy(tail, psp_tail + 1, length);
    int argc = 0;
    args[argc++] = program_path;
    for (char* p = tail; *p;) {
        while (blank(*p)) *p++ = '\0';
        if (!*p) break;
        args[argc++] = p;
        while (*p && !blank(*p)) ++p;
    }
    return argc;
}

}   // namespace

// A value longer than VALUE_MAX_SIZE - 1 is cut there; nothing set at the
// DOS prompt is longer.
const char* dos_getenv(const char* name) {
    if (!env_segment) return nullptr;
    for (uint16_t at = 0; env_char(at) != '\0';) {
        uint16_t i = 0;
        while (name[i] && env_char((uint16_t)(at + i)) == name[i]) ++i;
        if (name[i] || env_char((uint16_t)(at + i)) != '=') {
            at = skip_string(at);
            continue;
        }
        at = (uint16_t)(at + i + 1);
        uint16_t n = 0;
        while (n + 1 < VALUE_MAX_SIZE && (env_value[n] = env_char(at)) != '\0') ++n, ++at;
        env_value[n] = '\0';
        return env_value;
    }
    return nullptr;
}

extern "C" [[noreturn]] void runtime_start() {
    env_segment = (uint16_t)(psp()[PSP_ENVIRONMENT] | psp()[PSP_ENVIRONMENT + 1] << 8);
    if ((uint8_t)dos_version() >= 3) read_program_path();
    int argc = split_tail();

    cpu_regs r;
    memset(&r, 0, sizeof r);
    r.ax = reg_pair(DOS_RESIZE, 0);
    r.bx = (uint16_t)(uintptr_t)__paragraphs_needed;
    cpu_int(INT_DOS, r);

    dos_exit((uint8_t)korvelt::main(argc, args));
}
