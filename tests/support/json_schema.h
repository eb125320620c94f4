// SPDX-License-Identifier: MIT
// The JSON documents of korvelt-inspect checked against their description
// in docs/korvelt-inspect-json.md: the tables of that file are read as the
// schema, so that the program and its description cannot drift apart.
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
    // Reads the description; throws std::runtime_error when it cannot.
    JsonSchema();

    // What is wrong with `doc` as an object of table `object`: keys missing,
    // keys not described, keys out of order, values of another type. Empty
    // when it holds.
    std::vector<std::string> check(const inspect::json::Value& doc, const std::string& object);

    // The described keys, "object.key", that no document checked so far held.
    std::vector<std::string> unseen() const;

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
    std::set<std::string> seen_;
};

}   // namespace test
