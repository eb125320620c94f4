// SPDX-License-Identifier: MIT
// The DOS clock: the pinned time of KORVELT_CLOCK or the host's local
// time, and the packed time and date of directory entries.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "pc/common/dos_clock_value.h"

namespace pc {

// The pinned time when there is one, else the host clock in local time.
DosClock clock_now(const std::optional<DosClock>& pinned);

// Host time in local time, kept within the years DOS can store.
DosClock clock_from_host(time_t t);
// The host time of a local DOS clock value; none when the host cannot say.
std::optional<time_t> host_time(const DosClock& c);

// Time: bits 15-11 hour, 10-5 minute, 4-0 seconds / 2. Date: bits 15-9
// year - 1980, 8-5 month, 4-0 day.
uint16_t dos_time(const DosClock& c);
uint16_t dos_date(const DosClock& c);
DosClock clock_from_dos(uint16_t time, uint16_t date);

}   // namespace pc
