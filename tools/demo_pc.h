// SPDX-License-Identifier: MIT
// The commands of the demo PC builder. Each returns 0 on success; on
// failure it returns 1 and sets `error` to the line to report.
#pragma once

#include <string>

namespace demo {

// Writes DIR/hd0.img, a hard disk with one FAT16 partition, and
// DIR/fd0.img, a 1.44 MB floppy; both carry placeholder system files.
int build(const std::string& dir, std::string& error);

// A boot-sector infection as classic viruses made it: the master boot
// record kept in sector 7 of track 0, its code replaced, the table kept.
int infect(const std::string& image, std::string& error);

// Deletes a file as DOS does: E5h in its entry, its clusters freed in the
// FAT, its data left where it lies.
int delete_file(const std::string& image, const std::string& path, std::string& error);

// Overwrites the start of the DOS volume's boot record.
int damage_boot(const std::string& image, std::string& error);

}   // namespace demo
