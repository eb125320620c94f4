// SPDX-License-Identifier: MIT
// A moment as the DOS clock keeps it: local time, to the second.
#pragma once

namespace pc {

struct DosClock {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

}   // namespace pc
