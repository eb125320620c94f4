// SPDX-License-Identifier: MIT
#include "support/json_schema.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

namespace {

using inspect::json::Value;

// Tables of values, not objects a document holds: their keys are field names.
const std::set<std::string> VALUE_TABLES = {"field_values", "uncovered_values"};

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string unquoted(const std::string& s) {
    return s.size() >= 2 && s.front() == '`' && s.back() == '`' ? s.substr(1, s.size() - 2) : s;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

const char* kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "boolean";
        case Value::Kind::number: return "number";
        case Value::Kind::string: return "string";
        case Value::Kind::array: return "array";
        case Value::Kind::object: return "object";
    }
    return "?";
}

}   // namespace

JsonSchema::JsonSchema(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        std::ifstream in(std::string(KORVELT_SOURCE_DIR) + "/docs/" + file);
        if (!in) throw std::runtime_error("cannot read docs/" + file);
        std::string line, object;
        while (std::getline(in, line)) {
            if (line.rfind("### object `", 0) == 0) {
                object = unquoted(trim(line.substr(11)));
                if (objects_.count(object)) throw std::runtime_error("object " + object + " described twice");
                objects_[object];
                file_of_[object] = file;
                continue;
            }
            if (line.rfind("#", 0) == 0) object.clear();
            if (object.empty() || line.rfind("| `", 0) != 0) continue;
            std::vector<std::string> cells;
            std::stringstream s(line.substr(1));
            for (std::string cell; std::getline(s, cell, '|');) cells.push_back(trim(cell));
            if (cells.size() < 2) throw std::runtime_error("a table row without a type: " + line);
            objects_[object].push_back({unquoted(cells[0]), cells[1]});
        }
    }
    if (objects_.empty()) throw std::runtime_error("no tables in the descriptions");
}

void JsonSchema::check_value(const Value& v, const std::string& type, const Value* parent,
                             const std::string& where, std::vector<std::string>& problems) {
    const auto wrong = [&](const std::string& what) {
        problems.push_back(where + ": " + what + " where the description says " + type);
    };
    for (const std::string& nullable : {std::string(", or null"), std::string(" or null")})
        if (ends_with(type, nullable)) {
            if (!v.is(Value::Kind::null))
                check_value(v, type.substr(0, type.size() - nullable.size()), parent, where, problems);
            return;
        }
    if (type.rfind("value of the ", 0) == 0) {
        const std::string table = type == "value of the field" ? "field_values" : "uncovered_values";
        const Value* field = parent ? parent->find("field") : nullptr;
        if (!field || !field->is(Value::Kind::string)) return wrong("no \"field\" beside it");
        for (const Key& k : objects_[table])
            if (k.name == field->text) return check_value(v, k.type, parent, where, problems);
        return wrong("a field \"" + field->text + "\" that " + table + " does not list");
    }
    if (type.rfind("array of ", 0) == 0) {
        if (!v.is(Value::Kind::array)) return wrong(kind_name(v.kind));
        for (size_t i = 0; i < v.items.size(); ++i)
            check_value(v.items[i], type.substr(9), nullptr, where + "[" + std::to_string(i) + "]", problems);
        return;
    }
    if (type.rfind("object ", 0) == 0) {
        if (!v.is(Value::Kind::object)) return wrong(kind_name(v.kind));
        return check_object(v, type.substr(7), where, problems);
    }
    if (type == "integer") {
        if (!v.integer()) wrong(kind_name(v.kind));
    } else if (type == "string") {
        if (!v.is(Value::Kind::string)) wrong(kind_name(v.kind));
    } else if (type == "boolean") {
        if (!v.is(Value::Kind::boolean)) wrong(kind_name(v.kind));
    } else {
        problems.push_back(where + ": the description's type \"" + type + "\" is none the schema knows");
    }
}

void JsonSchema::check_object(const Value& v, const std::string& object, const std::string& where,
                              std::vector<std::string>& problems) {
    auto table = objects_.find(object);
    if (table == objects_.end()) {
        problems.push_back(where + ": no table for object " + object);
        return;
    }
    std::vector<std::string> expected, actual;
    for (const Key& k : table->second) expected.push_back(k.name);
    for (const auto& [k, value] : v.members) actual.push_back(k);
    if (actual != expected) {
        std::string a, e;
        for (const auto& k : actual) a += " " + k;
        for (const auto& k : expected) e += " " + k;
        problems.push_back(where + ": keys" + a + " where object " + object + " has" + e);
    }
    for (const Key& k : table->second) {
        const Value* member = v.find(k.name);
        if (!member) continue;
        seen_.insert(object + "." + k.name);
        check_value(*member, k.type, &v, where + "." + k.name, problems);
    }
}

std::vector<std::string> JsonSchema::check(const Value& doc, const std::string& object) {
    std::vector<std::string> problems;
    check_object(doc, object, object, problems);
    return problems;
}

std::vector<std::string> JsonSchema::unseen(const std::string& file) const {
    std::vector<std::string> out;
    for (const auto& [object, keys] : objects_) {
        if (VALUE_TABLES.count(object) || (!file.empty() && file_of_.at(object) != file)) continue;
        for (const Key& k : keys)
            if (!seen_.count(object + "." + k.name)) out.push_back(object + "." + k.name);
    }
    return out;
}

}   // namespace test
