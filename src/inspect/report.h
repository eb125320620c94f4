// SPDX-License-Identifier: MIT
// One report, built once and written either for a person (indented text,
// one field a line) or for a script (one JSON document). Each field is
// given both ways at once, so the two can never drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inspect/json.h"

namespace inspect {

class Report {
public:
    Report(bool json, bool terminal);

    bool json() const { return json_; }
    // Standard output is a terminal: disk text is shown safely.
    bool terminal() const { return terminal_; }
    // Long diffs in full in the text, not cut after a few lines (--full).
    bool full() const { return full_; }
    void set_full(bool full) { full_ = full; }

    // Closes what it opened when it goes out of scope.
    class Scope {
    public:
        explicit Scope(Report* r) : report_(r) {}
        Scope(Scope&& other) noexcept : report_(other.report_) { other.report_ = nullptr; }
        Scope(const Scope&) = delete;
        ~Scope() {
            if (report_) report_->close();
        }

    private:
        Report* report_;
    };

    // An object under `key` (an element, in a list), headed by `title` in text.
    Scope group(std::string_view key, std::string_view title);
    // An array under `key`.
    Scope list(std::string_view key, std::string_view title);
    // An object element of the list that is open.
    Scope entry(std::string_view title);
    // Deeper text for what follows, by `levels` steps of two; the JSON is not touched.
    Scope indented(size_t levels = 1);

    // A field: `value` in JSON; in text `label` and `shown`, or the value
    // itself when `shown` is empty. An empty label keeps it out of the text.
    void field(std::string_view key, std::string_view label, json::Value value, std::string_view shown = {});
    // Disk text: shown safely on a terminal, in UTF-8 from code page 437 in JSON.
    void text_field(std::string_view key, std::string_view label, std::string_view bytes);
    // A line of the text only, at the depth of what is open.
    void line(std::string_view text);

    // The JSON document, or the text.
    std::string finish() const;
    const json::Value& root() const { return root_; }
    // A member of the document itself; set again, it keeps its place.
    void root_field(std::string_view key, json::Value v) { root_.set(key, std::move(v)); }

private:
    void open(std::string_view key, std::string_view title, json::Value v);
    void close();
    json::Value& top() { return *stack_.back(); }

    bool json_, terminal_;
    bool full_ = false;
    json::Value root_ = json::Value::object();
    std::vector<json::Value*> stack_;
    std::vector<size_t> indented_;   // the levels each open scope indents by
    std::string text_;
    size_t depth_ = 0;
};

}   // namespace inspect
