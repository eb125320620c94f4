// SPDX-License-Identifier: MIT
// A reading of a check's result in plain words, where the pattern of the
// changes is one people know: an upgrade, a relabel, a new geometry, a
// boot-sector virus that keeps the sector it replaced.
#pragma once

#include <string>
#include <vector>

#include "inspect/report.h"

namespace inspect {

// From the fields of the rows that changed and the two records of the
// check (stored_rec, current_rec). A list "reading", empty when no pattern fits.
void report_reading(Report& r, const std::vector<std::string>& changed);

}   // namespace inspect
