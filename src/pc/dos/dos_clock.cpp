// SPDX-License-Identifier: MIT
#include "pc/dos/dos_clock.h"

namespace pc {

namespace {

// Converts between host time, a DosClock and the packed DOS date and time words. Host years before
// 1980 give a default DosClock, and those after 2107, the last that seven bits counted from 1980
// can hold, give the last moment DOS can store.
constexpr int FIRST_YEAR = 1980;
constexpr int LAST_YEAR = 2107;

}   // namespace

DosClock clock_now(const std::optional<DosClock>& pinned) {
    if (pinned) return *pinned;
    return clock_from_host(time(nullptr));
}

DosClock clock_from_host(time_t t) {
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return DosClock{};
    DosClock c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    if (c.year < FIRST_YEAR) return DosClock{};
    if (c.year > LAST_YEAR) return DosClock{LAST_YEAR, 12, 31, 23, 59, 58};
    // A leap second has no DOS form.
    if (c.second > 59) c.second = 59;
    return c;
}

std::optional<time_t> host_time(const DosClock& c) {
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // A negative value lets mktime work out whether daylight saving time applies; 0 would put
    // summer times off.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == time_t(-1)) return std::nullopt;
    return t;
}

// Seconds are kept in twos: 59 is stored as 29 and reads back as 58.
uint16_t dos_time(const DosClock& c) { return uint16_t(c.hour << 11 | c.minute << 5 | c.second / 2); }

uint16_t dos_date(const DosClock& c) { return uint16_t((c.year - FIRST_YEAR) << 9 | c.month << 5 | c.day); }

DosClock clock_from_dos(uint16_t time, uint16_t date) {
    return DosClock{FIRST_YEAR + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                    (time >> 5) & 0x3F,       (time & 0x1F) * 2};
}

}   // namespace pc
