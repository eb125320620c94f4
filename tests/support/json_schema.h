// SPDX-License-Identifier: MIT
// The JSON documents of korvelt-inspect and korvelt-archive checked against
// their descriptions in docs/ (korvelt-inspect-json.md, korvelt-archive-
// catalogue.md): the tables of those files are read as the schema, so that
// the programs and their descriptions cannot drift apart.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inspect/json.h"

namespace test {

class JsonSchema {
public:
    // Reads the descriptions, files of docs/, each object's table from the
    // file that has it; throws std::runtime_error when it cannot.
    explicit JsonSchema(const std::vector<std::string>& files = {"korvelt-inspect-json.md"});

    // What is wrong with `doc` as an object of table `object`: keys missing,
    // keys not described, keys out of order, values of another type. Empty
    // when it holds.
    std::vector<std::string> check(const inspect::json::Value& doc, const std::string& object);

    // The described keys, "object.key", that no document checked so far
    // held; of the tables of `file` alone, when one is named.
    std::vector<std::string> unseen(const std::string& file = "") const;

private:
    struct Key {
        std::string name, type;
    };
    void check_value(const inspect::json::Value& v, const std::string& type,
                     const inspect::json::Value* parent, const std::string& where,
                     std::vector<std::string>& problems);
    void check_object(const inspect::json::Value& v, const std::string& object, const std::string& where,
                      std::vector<std::string>& problems);
    std::map<std::string, std::vector<Key>> objects_;
    std::map<std::string, std::string> file_of_;   // each object's description
    std::set<std::string> seen_;
};

}   // namespace test
