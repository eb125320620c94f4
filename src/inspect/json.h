// SPDX-License-Identifier: MIT
// JSON documents: a value tree whose objects keep their keys in the order
// they were added (so that every document korvelt-inspect writes has its
// keys in a stable order), written with two-space indentation, and read
// back by a strict parser (RFC 8259) for the sidecars of kept sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inspect::json {

struct Member;

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;   // whole numbers up to 2^53 are exact
    std::string text;    // UTF-8
    std::vector<Value> items;
    std::vector<Member> members;   // in the order they were set

    static Value of(bool b);
    static Value of(int64_t n);
    static Value of(uint64_t n);
    static Value of(int n);
    static Value of(unsigned n);
    static Value of(std::string_view s);
    static Value of(const char* s);
    static Value array();
    static Value object();

    // A member; a key set twice keeps its first place and its last value.
    Value& set(std::string_view key, Value v);
    Value& push(Value v);
    const Value* find(std::string_view key) const;

    bool is(Kind k) const { return kind == k; }
    // The whole number this value holds, if it holds one.
    std::optional<int64_t> integer() const;
};

// An object's member; a pair, but one that may hold the Value it is part of.
struct Member {
    std::string first;
    Value second;
};

inline Value Value::of(uint64_t n) { return of(int64_t(n)); }
inline Value Value::of(int n) { return of(int64_t(n)); }
inline Value Value::of(unsigned n) { return of(int64_t(n)); }
inline Value Value::of(const char* s) { return of(std::string_view(s)); }

// The document, indented, ending in a line break.
std::string write(const Value& v);
// The document on one line, without blanks, ending in a line break: a line
// of a JSON lines file.
std::string write_line(const Value& v);

// None, with the byte offset and what is wrong in `error`, when the text is
// not one JSON value (with white space around it).
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}   // namespace inspect::json
