// SPDX-License-Identifier: MIT
// Which clusters of a replaced file are its own to free. A damaged FAT may
// run one file's chain on into another's, or two entries into one chain:
// freeing the whole old chain would then free clusters another file still
// has, as a later write would show by overwriting them.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/fat/fat_directory.h"
#include "pc/fat/fat_table.h"
#include "pc/fat/fat_volume.h"

namespace pc::fat {

// The clusters of the file in slot `index` of directory `dir`, whose entry
// is `raw`, that may be freed when it is replaced: its chain as far as its
// size needs, less every cluster that the chain of another entry, in any
// directory of the volume, reaches. None when the directories cannot all
// be read: what is left over stays allocated, a lost cluster at worst. A
// FAT sector that cannot be read is that read's DOS error, as for any
// other access to the table.
uint8_t clusters_to_free(Volume& v, FatTable& fat, const Directory& dir, uint32_t index, const RawEntry& raw,
                         std::vector<uint32_t>& own);

}   // namespace pc::fat
