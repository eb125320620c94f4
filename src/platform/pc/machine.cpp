#include "platform/pc/machine.h"

#include <memory>

#include "platform/dos.h"
#include "platform/pc/disk/disk_image.h"
#include "platform/pc/disk/ram_block_device.h"
#include "platform/pc/faults/faults.h"
#include "platform/pc/host/host_drive.h"

namespace pc {

namespace {

std::unique_ptr<Machine>& the_machine() {
    static std::unique_ptr<Machine> m;
    return m;
}

void bios_disk_service(cpu_regs& r) { machine().disks.int13(r); }
void bios_keyboard_service(cpu_regs& r) { machine().keyboard.int16(r); }
void dos_functions(cpu_regs& r) { machine().dos.int21(r); }
void dos_absolute_read(cpu_regs& r) { machine().dos.int25(r); }

std::optional<RamDevices> open_ram_drive(const std::string& path, std::string& error) {
    std::shared_ptr<DiskImage> image = DiskImage::open(path, error);
    if (!image) return std::nullopt;
    return RamDevices{std::make_unique<RamBlockDevice>(image), std::make_unique<RamBlockDevice>(image)};
}

}  // namespace

Machine& machine() {
    auto& m = the_machine();
    if (!m) m = std::make_unique<Machine>();
    return *m;
}

std::optional<std::string> boot_machine(const Config& config) {
    Machine& m = machine();
    m.config = config;
    // Rules a test added in-process stay when the environment names none.
    if (!config.faults.empty()) {
        if (auto error = faults().parse(config.faults)) return error;
    }
    if (auto error = m.disks.attach(m.config)) return error;
    ivt().set(INT_DISK, {bios_disk_service, "BIOS disk"});
    ivt().set(INT_KEYBOARD, {bios_keyboard_service, "BIOS keyboard"});
    ivt().set(INT_DOS, {dos_functions, "DOS functions"});
    ivt().set(INT_TERMINATE, {process_exit, "process exit"});
    ivt().set(INT_ABS_READ, {dos_absolute_read, "DOS absolute read"});
    return m.dos.boot(m.config, DriveOpeners{open_ram_drive, open_host_drive});
}

void reset_machine() {
    // The old machine lets go of its images before a new one may take them.
    the_machine().reset();
    the_machine() = std::make_unique<Machine>();
    reset_ivt();
    faults().clear();
}

}  // namespace pc
