// SPDX-License-Identifier: MIT
// The host's time as the machine's records give it: kept sectors' sidecars,
// a catalogue's entries.
#pragma once

#include <string>

namespace pc {

// Now, in UTC: "2026-12-23T13:39:14Z"; empty when the host cannot tell.
std::string utc_now();

}   // namespace pc
