// The DOS services of platform/dos.h over the running machine's kernel and
// vector table.
#include <memory>   // before machine.h, whose disk header needs it

#include "platform/dos.h"
#include "platform/pc/machine.h"

namespace {
pc::DosKernel& dos() { return pc::machine().dos; }
}  // namespace

uint16_t dos_version() { return dos().version(); }

void* dos_get_dta() { return dos().dta(); }

void dos_set_dta(void* dta) { dos().set_dta(dta); }

int dos_find_first(const char* path, uint16_t attrib) { return dos().find_first(path, attrib); }

int dos_find_next() { return dos().find_next(); }

uint8_t dos_get_drive() { return dos().current_drive(); }

void dos_set_drive(uint8_t drive) { dos().select_drive(drive); }

uint8_t dos_boot_drive() { return uint8_t(dos().boot_drive() + 1); }

int dos_truename(const char* name, char out[128]) { return dos().truename(name, out); }

int_vector dos_get_vector(uint8_t n) { return pc::ivt().get(n); }

void dos_set_vector(uint8_t n, int_vector v) { pc::ivt().set(n, v); }

int dos_file_time(int handle, uint16_t* time, uint16_t* date) {
    uint16_t t = 0, d = 0;
    uint8_t error = dos().file_time(handle, t, d);
    if (error) return error;
    if (time) *time = t;
    if (date) *date = d;
    return 0;
}

int dos_open_read(const char* path) {
    int handle = -1;
    return dos().open_read(path, handle) ? -1 : handle;
}

int dos_create(const char* path) {
    int handle = -1;
    return dos().create(path, handle) ? -1 : handle;
}

int dos_read(int handle, void* buffer, uint16_t count) { return dos().read(handle, buffer, count); }

int dos_write(int handle, const void* buffer, uint16_t count) {
    return dos().write(handle, buffer, count);
}

int dos_close(int handle) { return dos().close(handle) ? -1 : 0; }

const char* dos_getenv(const char* name) { return dos().getenv(name); }
