// SPDX-License-Identifier: MIT
// A GNU ddrescue mapfile: which parts of a rescued image were really read
// from the original medium. Only the finished ('+') areas hold data; every
// other byte of the image is what the rescue could not read, so a sector
// not wholly inside finished areas reads as a bad sector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pc {

class RescueMap {
public:
    // The map in `text`; none and the reason (with its line number) when it
    // does not parse.
    static std::optional<RescueMap> parse(const std::string& text, std::string& error);
    // The map in the file at `path`; the reason names the file.
    static std::optional<RescueMap> load(const std::string& path, std::string& error);

    // Whether every byte of [offset, offset + bytes) was rescued.
    bool rescued(uint64_t offset, uint64_t bytes) const;

private:
    // Finished areas as [begin, end), ascending, adjacent ones merged.
    std::vector<std::pair<uint64_t, uint64_t>> finished_;
};

}   // namespace pc
