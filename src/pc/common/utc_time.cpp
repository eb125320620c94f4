// SPDX-License-Identifier: MIT
#include "pc/common/utc_time.h"

#include <time.h>

namespace pc {

std::string utc_now() {
    const time_t now = ::time(nullptr);
    struct tm t;
    char text[32];
    if (!::gmtime_r(&now, &t) || !::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t)) return "";
    return text;
}

}   // namespace pc
