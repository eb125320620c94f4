// A host directory served as a DOS drive, as a network drive serves one.
// Only entries whose names are valid 8.3 names show, in upper case and in
// name order. Nothing outside the directory is ever reached: names come
// from the drive's own listings, and links are not followed.
#pragma once

#include <memory>
#include <string>

#include "platform/pc/dos/file_system.h"

namespace pc {

// nullptr and the reason when the directory cannot be opened.
std::unique_ptr<FileSystem> open_host_drive(const std::string& path, bool read_only, std::string& error);

}   // namespace pc
