// SPDX-License-Identifier: MIT
// korvelt-inspect runs whose JSON document is read back.
#pragma once

#include <string>
#include <vector>

#include "inspect/json.h"
#include "support/run_program.h"

namespace test {

struct Inspected {
    RunResult run;
    inspect::json::Value doc;   // null when standard output held no JSON document
};

// korvelt-inspect with --json added to `args`.
Inspected inspect_json(const std::vector<std::string>& args, const Env& env);

// The text of a member path such as "rows"; null when absent.
const inspect::json::Value& at(const inspect::json::Value& v, const std::string& key);

// The `field` of every element of an array whose `key` equals `value`.
std::vector<std::string> fields_where(const inspect::json::Value& array, const std::string& key,
                                      const inspect::json::Value& value);

}   // namespace test
