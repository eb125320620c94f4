// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4), for the digests a kept sector's sidecar carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {

// The digest of `bytes` at `data`, as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t bytes);

}   // namespace pc
