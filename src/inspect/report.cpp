// SPDX-License-Identifier: MIT
#include "inspect/report.h"

#include "inspect/text.h"

namespace inspect {

namespace {

// Labels are padded to this width, so that values line up.
constexpr size_t LABEL_WIDTH = 24;

std::string rendered(const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::null: return "none";
        case json::Value::Kind::boolean: return v.boolean ? "yes" : "no";
        case json::Value::Kind::string: return v.text;
        default: {
            std::string written = json::write(v);
            written.pop_back();
            return written;
        }
    }
}

}   // namespace

Report::Report(bool json, bool terminal) : json_(json), terminal_(terminal) { stack_.push_back(&root_); }

void Report::open(std::string_view key, std::string_view title, json::Value v) {
    json::Value& parent = top();
    json::Value* child =
        parent.is(json::Value::Kind::array) ? &parent.push(std::move(v)) : &parent.set(key, std::move(v));
    stack_.push_back(child);
    indented_.push_back(title.empty() ? 0 : 1);
    if (!title.empty()) {
        line(title);
        ++depth_;
    }
}

void Report::close() {
    stack_.pop_back();
    depth_ -= indented_.back();
    indented_.pop_back();
}

Report::Scope Report::group(std::string_view key, std::string_view title) {
    open(key, title, json::Value::object());
    return Scope(this);
}

Report::Scope Report::list(std::string_view key, std::string_view title) {
    open(key, title, json::Value::array());
    return Scope(this);
}

Report::Scope Report::entry(std::string_view title) { return group({}, title); }

Report::Scope Report::indented(size_t levels) {
    stack_.push_back(stack_.back());
    indented_.push_back(levels);
    depth_ += levels;
    return Scope(this);
}

void Report::field(std::string_view key, std::string_view label, json::Value value,
                   std::string_view shown_text) {
    if (!label.empty()) {
        std::string l(label);
        if (l.size() + 1 < LABEL_WIDTH)
            l.resize(LABEL_WIDTH, ' ');
        else
            l += ' ';
        line(l + (shown_text.empty() ? rendered(value) : std::string(shown_text)));
    }
    json::Value& t = top();
    if (t.is(json::Value::Kind::array))
        t.push(std::move(value));
    else
        t.set(key, std::move(value));
}

void Report::text_field(std::string_view key, std::string_view label, std::string_view bytes) {
    const std::string text = shown(bytes, terminal_);
    field(key, label, json::Value::of(cp437_to_utf8(bytes)), text.empty() ? "(empty)" : text);
}

void Report::line(std::string_view text) {
    if (json_) return;
    text_ += std::string(depth_ * 2, ' ');
    text_ += text;
    text_ += '\n';
}

std::string Report::finish() const { return json_ ? json::write(root_) : text_; }

}   // namespace inspect
