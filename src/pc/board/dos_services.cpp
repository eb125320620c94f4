// SPDX-License-Identifier: MIT
// The one DOS service of platform/dos.h that is no interrupt, over the
// running machine's kernel.
#include "pc/board/machine.h"
#include "platform/dos.h"

const char* dos_getenv(const char* name) { return pc::machine().dos.getenv(name); }
