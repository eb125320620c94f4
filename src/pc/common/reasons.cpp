// SPDX-License-Identifier: MIT
#include "pc/common/reasons.h"

namespace pc {

void Reasons::note(std::string line) {
    if (depth_ > 0 && !noted_) noted_ = std::move(line);
}

void Reasons::begin() {
    if (depth_++ == 0) noted_.reset();
}

void Reasons::end(bool failed) {
    if (depth_ == 0 || --depth_ > 0) return;
    if (failed) pending_ = std::move(noted_);
    noted_.reset();
}

std::optional<std::string> Reasons::take() {
    std::optional<std::string> out = std::move(pending_);
    pending_.reset();
    return out;
}

Reasons& reasons() {
    static Reasons r;
    return r;
}

}   // namespace pc
