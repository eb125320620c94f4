// SPDX-License-Identifier: MIT
// JSON as korvelt-inspect and the kept sectors' sidecars write it, and as
// the strict reader takes it back; text from a DOS disk into UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "inspect/json.h"
#include "inspect/text.h"
#include "pc/common/json_text.h"

namespace {

using inspect::json::Value;

TEST(JsonText, StringsAreEscapedAndAlwaysValidUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x00\x01\x1b\x7f", 4), "\"\\u0000\\u0001\\u001b\\u007f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},                    // é kept
        {"\xf0\x9f\x92\xbe", "\"\xf0\x9f\x92\xbe\""},    // a four-byte sequence kept
        {"\xe9t\xe9", "\"\\ufffdt\\ufffd\""},            // Latin-1 bytes are no UTF-8
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},              // an over-long slash
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},   // a surrogate
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},              // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(pc::json_string(c.in), c.out) << c.in;
}

TEST(JsonReader, TakesWhatRfc8259AllowsAndNothingElse) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"{}", true},
        {" [1, -2.5e3, 0, true, false, null, \"x\"] ", true},
        {"{\"a\": {\"b\": [{}]}}", true},
        {"\"\\u00e9\\ud83d\\udcbe\\/\"", true},
        {"", false},
        {"{", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"{1: 2}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"1e400", false},
        {"\"\\ud800\"", false},
        {"\"\\x\"", false},
        {"\"a\nb\"", false},
        {"\"\xe9\"", false},
        {"nul", false},
        {"[] []", false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(bool(inspect::json::parse(c.text, &why)), c.valid) << c.text << ": " << why;
    }
    std::string deep(100, '[');
    EXPECT_FALSE(inspect::json::parse(deep + std::string(100, ']')));
}

TEST(JsonReader, WhatIsWrittenReadsBackTheSame) {
    Value v = Value::object();
    v.set("format", Value::of(1));
    v.set("name", Value::of("C:\\KORVELT.DAT \"x\" \xc3\xa9"));
    v.set("list", Value::array()).push(Value::of(uint64_t(4294967295u)));
    v.set("none", Value());
    v.set("format", Value::of(2));   // set again: the same place, the last value
    const std::string text = inspect::json::write(v);
    EXPECT_EQ(text.find("\"format\": 2"), 4u) << text;
    auto back = inspect::json::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(inspect::json::write(*back), text);
    EXPECT_EQ(back->find("list")->items[0].integer(), 4294967295);
    // One line of a JSON lines file: no line break but its end, a text's own escaped.
    v.set("name", Value::of("two\nlines"));
    const std::string line = inspect::json::write_line(v);
    EXPECT_EQ(line, "{\"format\":2,\"name\":\"two\\nlines\",\"list\":[4294967295],\"none\":null}\n");
    EXPECT_EQ(inspect::json::write(*inspect::json::parse(line)), inspect::json::write(v));
}

TEST(DosText, CodePage437AndTheTerminal) {
    EXPECT_EQ(inspect::cp437_to_utf8("\x8e\x99\x9a\xe1"), "\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f");   // ÄÖÜß
    EXPECT_EQ(inspect::shown("A\x1b[2J\a\x8e", true), "A?[2J?\xc3\x84");
    EXPECT_EQ(inspect::shown("A\x1b[2J", false), "A\x1b[2J");
    EXPECT_EQ(inspect::shown_label("DEMO DIS.K", false),
              "DEMO DIS.K (DOS's NAME.EXT form of the label DEMO DISK)");
    EXPECT_EQ(inspect::dos_stamp(0x2C6F, 0x5000), "2002-03-15 10:00:00");
    EXPECT_EQ(inspect::dos_date(0x2C60), std::nullopt);   // day 0
    EXPECT_EQ(inspect::dos_date(0x2A5D), std::nullopt);   // 29 February 2001
    EXPECT_EQ(inspect::dos_time(0xC000), std::nullopt);   // hour 24
}

}   // namespace
