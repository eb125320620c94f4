#include "pc/common/nbd_uri.h"
#include "pc/common/unique_fd.h"
#include "pc/interfaces/disk.h"
#include "pc/disk/disk_image.h"
#include "pc/disk/image_format.h"
#include "pc/disk/nbd_client.h"
#include "pc/disk/qemu_nbd.h"

namespace pc {

std::unique_ptr<Disk> open_disk(const std::string& path, const DiskOptions& options, std::string& error) {
    if (is_nbd_uri(path)) return NbdDisk::open(path, error);
    // One open serves the format's test and, for a direct image, the disk.
    UniqueFd fd;
    auto format = recognise_image_file(path, error, &fd);
    if (!format) return nullptr;
    // Raw images and fixed VHDs keep the direct path: nothing started, no
    // socket, nothing more than the file's own reads.
    if (format->direct)
        return DiskImage::open(std::move(fd), path, options.lock_wait, error, options.setting);
    fd.reset();
    QemuNbdOptions served;
    served.lock_wait = options.lock_wait;
    return QemuNbdImage::open(path, *format, served, error);
}

}   // namespace pc
