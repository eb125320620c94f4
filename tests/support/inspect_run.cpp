// SPDX-License-Identifier: MIT
#include "support/inspect_run.h"

#include <gtest/gtest.h>

namespace test {

Inspected inspect_json(const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> all = args;
    all.push_back("--json");
    Inspected i;
    i.run = run_inspect(all, env);
    std::string why;
    auto doc = inspect::json::parse(i.run.out, &why);
    if (doc)
        i.doc = *doc;
    else
        ADD_FAILURE() << "no JSON document from korvelt-inspect: " << why << "\n" << i.run.out << i.run.err;
    return i;
}

const inspect::json::Value& at(const inspect::json::Value& v, const std::string& key) {
    static const inspect::json::Value none;
    const inspect::json::Value* m = v.find(key);
    return m ? *m : none;
}

std::vector<std::string> fields_where(const inspect::json::Value& array, const std::string& key,
                                      const inspect::json::Value& value) {
    std::vector<std::string> out;
    for (const auto& item : array.items) {
        const auto& v = at(item, key);
        if (v.kind == value.kind && v.text == value.text && v.number == value.number &&
            v.boolean == value.boolean)
            out.push_back(at(item, "field").text);
    }
    return out;
}

}   // namespace test
