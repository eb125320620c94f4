// SPDX-License-Identifier: MIT
// Directory lookups and find first/next (INT 21h 4Eh, 4Fh). A search
// keeps its whole state in the 21 reserved bytes of its find buffer, so
// any number of searches can run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/dos/drive_letters.h"
#include "pc/dos/truename.h"
#include "pc/interfaces/file_system.h"

namespace pc {

// The drive's file system once its volume check passed.
uint8_t drive_files(const DriveTable& drives, int drive, FileSystem*& out);

// The directory that holds the last part of `path` (all parts but the
// last). 03h when one of them is missing or no directory.
uint8_t parent_directory(FileSystem& fs, const DosPath& path, uint16_t& dir);

// The first live entry of `dir` named `name` (volume labels only when
// `labels`); 02h when there is none.
uint8_t lookup_name(FileSystem& fs, uint16_t dir, const DirName& name, bool labels, uint16_t& index,
                    DirEntry& out);

// Whether a search with attribute mask `mask` returns an entry with `attrib`:
// a mask of exactly 08h wants the label alone; any other wants the label
// only with 08h, and other entries unless they have a hidden, system or
// directory bit the mask lacks.
bool search_wants(uint8_t mask, uint8_t attrib);

// Results go to the find buffer `dta`: 0, 12h when nothing (more) matches,
// 03h for a bad drive, a missing directory or a malformed name.
uint8_t search_first(const DriveTable& drives, std::string_view path, uint16_t mask, uint8_t* dta);
uint8_t search_next(const DriveTable& drives, uint8_t* dta);

}   // namespace pc
