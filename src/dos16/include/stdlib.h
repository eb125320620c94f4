// SPDX-License-Identifier: MIT
// What the DOS runtime has of the C library's stdlib.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void abort(void);

#ifdef __cplusplus
}
#endif
