// SPDX-License-Identifier: MIT
// Each room's settings out of the parsed ones: the rooms know nothing of
// the parser, and the board hands each the part it is built from.
#pragma once

#include "pc/bios/bios_settings.h"
#include "pc/dos/dos_settings.h"
#include "pc/settings/config.h"

namespace pc {

BiosSettings bios_settings(const Config& config);
DosSettings dos_settings(const Config& config);

}   // namespace pc
