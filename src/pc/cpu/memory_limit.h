// SPDX-License-Identifier: MIT
// How much memory DOS has to give the program: a machine's free
// conventional memory.
#pragma once

#include <cstddef>

namespace pc {

void set_free_memory(size_t bytes);

}   // namespace pc
