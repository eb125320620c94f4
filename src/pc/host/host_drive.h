// SPDX-License-Identifier: MIT
// A host directory served as a DOS drive, as a network drive serves one.
// Only entries whose names are valid 8.3 names show, in upper case and in
// name order. Nothing outside the directory is ever reached: names come
// from the drive's own listings, and links are not followed.
#pragma once

#include <memory>
#include <string>

#include "pc/common/own_files.h"
#include "pc/dos/drive_letters.h"
#include "pc/interfaces/file_system.h"

namespace pc {

// nullptr and the reason when the directory cannot be opened. The root's
// file `alias.host_name`, when there is one, shows as `alias.dos_name`. A
// file of `own` is denied to DOS, for reading and for writing.
std::unique_ptr<FileSystem> open_host_drive(const std::string& path, bool read_only, const HostAlias& alias,
                                            std::string& error,
                                            std::shared_ptr<const OwnFiles> own = nullptr);

// The 8.3 name for a file of the host directory `dir`: its own name in
// upper case when that is one, else the short name a FAT volume gives a long
// name (the FAT specification's basis name with a numeric tail,
// korvelt-dev as KORVEL~1), with the lowest tail no other name there takes.
std::string short_name_in(const std::string& dir, const std::string& host_name);

}   // namespace pc
