// SPDX-License-Identifier: MIT
#include "inspect/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pc/common/json_text.h"

namespace inspect::json {

Value Value::of(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

Value Value::of(int64_t n) {
    Value v;
    v.kind = Kind::number;
    v.number = double(n);
    return v;
}

Value Value::of(std::string_view s) {
    Value v;
    v.kind = Kind::string;
    v.text = s;
    return v;
}

Value Value::array() {
    Value v;
    v.kind = Kind::array;
    return v;
}

Value Value::object() {
    Value v;
    v.kind = Kind::object;
    return v;
}

Value& Value::set(std::string_view key, Value v) {
    for (auto& [k, existing] : members)
        if (k == key) return existing = std::move(v);
    members.push_back({std::string(key), std::move(v)});
    return members.back().second;
}

Value& Value::push(Value v) {
    items.push_back(std::move(v));
    return items.back();
}

const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::optional<int64_t> Value::integer() const {
    if (kind != Kind::number || number != std::floor(number) || std::fabs(number) > 9007199254740992.0)
        return std::nullopt;
    return int64_t(number);
}

namespace {

// A depth below 0 writes the value on one line, without blanks.
void write_value(const Value& v, int depth, std::string& out);

// An array's items or an object's members, one a line, indented one step
// deeper than the brackets; or all on one line.
template <typename Each>
void write_list(size_t count, const char* brackets, int depth, std::string& out, Each each) {
    out += brackets[0];
    if (count == 0) {
        out += brackets[1];
        return;
    }
    if (depth < 0) {
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ',';
            each(i);
        }
        out += brackets[1];
        return;
    }
    out += '\n';
    for (size_t i = 0; i < count; ++i) {
        out += std::string(size_t(depth + 1) * 2, ' ');
        each(i);
        out += i + 1 < count ? ",\n" : "\n";
    }
    out += std::string(size_t(depth) * 2, ' ') + brackets[1];
}

void write_value(const Value& v, int depth, std::string& out) {
    switch (v.kind) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += v.boolean ? "true" : "false"; return;
        case Value::Kind::number: {
            if (auto n = v.integer()) {
                out += std::to_string(*n);
            } else {
                char text[32];
                snprintf(text, sizeof text, "%.17g", v.number);
                out += text;
            }
            return;
        }
        case Value::Kind::string: out += pc::json_string(v.text); return;
        case Value::Kind::array:
            write_list(v.items.size(), "[]", depth, out,
                       [&](size_t i) { write_value(v.items[i], depth < 0 ? depth : depth + 1, out); });
            return;
        case Value::Kind::object:
            write_list(v.members.size(), "{}", depth, out, [&](size_t i) {
                out += pc::json_string(v.members[i].first) + (depth < 0 ? ":" : ": ");
                write_value(v.members[i].second, depth < 0 ? depth : depth + 1, out);
            });
            return;
    }
}

// Deeper documents than this are refused, so that no input can exhaust the stack.
constexpr int MAX_DEPTH = 64;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<Value> document(std::string* error) {
        Value v;
        bool good = value(v, 0);
        space();
        if (good && at_ != s_.size()) good = fail("text after the value");
        if (good) return v;
        if (error) *error = "at byte " + std::to_string(at_) + ": " + why_;
        return std::nullopt;
    }

private:
    bool fail(const char* why) {
        if (why_.empty()) why_ = why;
        return false;
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return fail("not a JSON value");
        at_ += w.size();
        return true;
    }

    bool value(Value& v, int depth) {
        if (depth > MAX_DEPTH) return fail("nested too deep");
        space();
        if (at_ >= s_.size()) return fail("the document ends too soon");
        switch (s_[at_]) {
            case '{': return object(v, depth);
            case '[': return array(v, depth);
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case 't': v = Value::of(true); return word("true");
            case 'f': v = Value::of(false); return word("false");
            case 'n': v = Value(); return word("null");
            default: return number(v);
        }
    }

    bool object(Value& v, int depth) {
        v = Value::object();
        ++at_;
        if (take('}')) return true;
        do {
            space();
            std::string key;
            if (at_ >= s_.size() || s_[at_] != '"') return fail("an object key must be a string");
            if (!string(key)) return false;
            if (!take(':')) return fail("':' expected after a key");
            Value member;
            if (!value(member, depth + 1)) return false;
            v.set(key, std::move(member));
        } while (take(','));
        return take('}') || fail("',' or '}' expected in an object");
    }

    bool array(Value& v, int depth) {
        v = Value::array();
        ++at_;
        if (take(']')) return true;
        do {
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
        } while (take(','));
        return take(']') || fail("',' or ']' expected in an array");
    }

    bool hex4(uint32_t& out) {
        if (at_ + 4 > s_.size()) return fail("a \\u escape needs four hex digits");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return fail("a \\u escape needs four hex digits");
            out = out << 4 | uint32_t(d);
        }
        return true;
    }

    static void append_utf8(uint32_t c, std::string& out) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    bool escape(std::string& out) {
        if (at_ >= s_.size()) return fail("the document ends inside a string");
        const char c = s_[at_++];
        switch (c) {
            case '"':
            case '\\':
            case '/': out += c; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': {
                uint32_t code;
                if (!hex4(code)) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    uint32_t low;
                    if (s_.substr(at_, 2) != "\\u") return fail("a lone surrogate in a string");
                    at_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("a lone surrogate in a string");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail("a lone surrogate in a string");
                }
                append_utf8(code, out);
                return true;
            }
            default: return fail("an unknown escape in a string");
        }
    }

    bool string(std::string& out) {
        ++at_;
        for (;;) {
            if (at_ >= s_.size()) return fail("the document ends inside a string");
            const unsigned char c = (unsigned char)s_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("a control character in a string");
            if (c >= 0x80) {
                const size_t n = pc::utf8_sequence(s_.substr(at_));
                if (n == 0) return fail("a string that is not UTF-8");
                out += s_.substr(at_, n);
                at_ += n;
                continue;
            }
            ++at_;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else {
                out += char(c);
            }
        }
    }

    bool digits() {
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    }

    bool number(Value& v) {
        const size_t from = at_;
        if (s_[at_] == '-') ++at_;
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("not a JSON value");
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return fail("digits expected after '.'");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return fail("digits expected in an exponent");
        }
        v.kind = Value::Kind::number;
        v.number = std::strtod(std::string(s_.substr(from, at_ - from)).c_str(), nullptr);
        // A number no double holds could not be written back.
        return std::isfinite(v.number) || fail("a number too large");
    }

    std::string_view s_;
    size_t at_ = 0;
    std::string why_;
};

}   // namespace

std::string write(const Value& v) {
    std::string out;
    write_value(v, 0, out);
    return out + "\n";
}

std::string write_line(const Value& v) {
    std::string out;
    write_value(v, -1, out);
    return out + "\n";
}

std::optional<Value> parse(std::string_view text, std::string* error) { return Parser(text).document(error); }

}   // namespace inspect::json
