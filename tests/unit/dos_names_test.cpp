// SPDX-License-Identifier: MIT
// TRUENAME, 8.3 packing and the attribute-mask rule of searches: tables of
// cases over a drive table without volumes behind it.
#include <gtest/gtest.h>

#include <string>

#include "pc/dos/dos_names.h"
#include "pc/dos/dos_search.h"
#include "pc/dos/truename.h"
#include "platform/dos.h"

namespace {

pc::DirName packed(const std::string& text, bool wildcards = false) {
    pc::DirName out;
    EXPECT_TRUE(pc::pack_name(text, wildcards, out)) << text;
    return out;
}

pc::DirName raw(const std::string& eleven) {
    pc::DirName out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(eleven.at(i));
    return out;
}

// Drives A:, C: (current, in \DOS\BIN) and D: (at its root).
pc::DriveTable sample_drives() {
    pc::DriveTable t;
    for (int n : {0, 2, 3}) t.drives[n] = std::make_unique<pc::Drive>();
    t.drives[2]->cwd = {packed("DOS"), packed("BIN")};
    t.current = 2;
    return t;
}

struct TruenameCase {
    std::string name;
    std::string expected;   // the canonical name, or empty when `error` is expected
    uint8_t error = 0;
};

TEST(DosTruename, CanonicalNamesAndRefusals) {
    const std::string deep = "A:\\" + std::string(40, 'X') + "\\" + std::string(40, 'Y');
    const TruenameCase cases[] = {
        {"foo.txt", "C:\\DOS\\BIN\\FOO.TXT"},
        {"\\autoexec.bat", "C:\\AUTOEXEC.BAT"},
        {"a:x", "A:\\X"},
        {"d:foo", "D:\\FOO"},
        {"C:/dos//bin\\\\x.y", "C:\\DOS\\BIN\\X.Y"},
        {"..\\..\\CONFIG.SYS", "C:\\CONFIG.SYS"},
        {".\\.\\x", "C:\\DOS\\BIN\\X"},
        {"\\x\\..\\y", "C:\\Y"},
        {"\\", "C:\\"},
        {"C:\\DOS\\", "C:\\DOS"},
        {"VERYLONGNAME.TEXT", "C:\\DOS\\BIN\\VERYLONG.TEX"},
        {"\\LONGDIRECTORY\\F", "C:\\LONGDIRE\\F"},
        {"\\*.*", "C:\\????????.???"},
        {"\\a*.t?t", "C:\\A???????.T?T"},
        {"FOO.", "C:\\DOS\\BIN\\FOO"},
        {"..\\..\\..\\x", "", DOS_PATH_NOT_FOUND},
        {"Q:\\x", "", DOS_PATH_NOT_FOUND},
        {"Q:", "", DOS_PATH_NOT_FOUND},
        {"", "", DOS_FILE_NOT_FOUND},
        {"C:", "C:\\DOS\\BIN"},
        {"d:", "D:\\"},
        {"\\a+b", "", DOS_FILE_NOT_FOUND},
        {"\\a+b\\c", "", DOS_PATH_NOT_FOUND},
        {"\\a.b.c", "", DOS_FILE_NOT_FOUND},
        {"\\a.b.c\\d", "", DOS_PATH_NOT_FOUND},
        {"\\.profile", "", DOS_FILE_NOT_FOUND},
        {"\\ lead", "", DOS_FILE_NOT_FOUND},
        {"\\a\x01", "", DOS_FILE_NOT_FOUND},
        {"\\x:y", "", DOS_FILE_NOT_FOUND},
        {"\\*\\x", "", DOS_PATH_NOT_FOUND},
        {deep + "\\" + std::string(40, 'Z') + "\\" + std::string(40, 'W'),
         "A:\\XXXXXXXX\\YYYYYYYY\\ZZZZZZZZ\\WWWWWWWW"},
    };
    pc::DriveTable drives = sample_drives();
    for (const auto& c : cases) {
        std::string out;
        uint8_t error = pc::truename(drives, c.name, out);
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
    }
}

TEST(DosTruename, ResultLongerThanTheBufferIsRefused) {
    pc::DriveTable drives = sample_drives();
    std::string name = "A:";
    for (int i = 0; i < 15; ++i) name += "\\DIRNAME" + std::to_string(i % 10);
    std::string out;
    EXPECT_EQ(pc::truename(drives, name, out), DOS_PATH_NOT_FOUND);
}

TEST(DosNames, PackedNamesReadBackAsDosShowsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"HELLOWORLD1", "HELLOWOR.LD1"},   // a volume label
        {"MY DISK    ", "MY DISK"},      {"IO      SYS", "IO.SYS"},
        {"COMMAND    ", "COMMAND"},      {".          ", "."},
        {"..         ", ".."},           {"\xE5OO     TXT", "\xE5OO.TXT"},
    };
    for (const auto& [stored, shown] : cases) EXPECT_EQ(pc::unpack_name(raw(stored)), shown);
}

TEST(DosNames, PatternsMatchAsDosMatchesThem) {
    struct Case {
        std::string pattern, name;
        bool match;
    } cases[] = {
        {"*.*", "IO      SYS", true},
        {"*.*", "COMMAND    ", true},
        {"*", "COMMAND    ", true},
        {"*", "IO      SYS", false},   // '*' alone leaves the extension blank
        {"IO.S?S", "IO      SYS", true},
        {"I?.SYS", "IBMBIO  COM", false},
        {"????????.???", "HELLOWORLD1", true},
        {"KORVELT.DAT", "KORVELT DAT", true},
        {"KORVELT.DAT", "KORVELT BAK", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pc::name_matches(packed(c.pattern, true), raw(c.name)), c.match)
            << c.pattern << " / " << c.name;
}

TEST(DosSearch, AttributeMaskDecidesWhatComesBack) {
    struct Case {
        uint8_t mask, attrib;
        bool wanted;
    } cases[] = {
        // 27h: files of every kind, no directories, no label.
        {0x27, 0x00, true},
        {0x27, 0x20, true},
        {0x27, 0x01, true},
        {0x27, 0x02, true},
        {0x27, 0x04, true},
        {0x27, 0x27, true},
        {0x27, 0x10, false},
        {0x27, 0x08, false},
        {0x27, 0x12, false},
        // 00h: normal files only; read-only and archive bits do not count.
        {0x00, 0x20, true},
        {0x00, 0x01, true},
        {0x00, 0x02, false},
        {0x00, 0x04, false},
        {0x00, 0x10, false},
        // 10h and 16h: directories too, hidden ones only when asked.
        {0x10, 0x10, true},
        {0x10, 0x20, true},
        {0x10, 0x12, false},
        {0x16, 0x12, true},
        {0x16, 0x16, true},
        {0x16, 0x08, false},
        // Exactly 08h: the label and nothing else.
        {0x08, 0x08, true},
        {0x08, 0x28, true},
        {0x08, 0x20, false},
        {0x08, 0x00, false},
        {0x08, 0x10, false},
        // 08h among other bits: the label and the files the other bits allow.
        {0x28, 0x08, true},
        {0x28, 0x20, true},
        {0x28, 0x02, false},
        {0x3F, 0x10, true},
        {0x3F, 0x08, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pc::search_wants(c.mask, c.attrib), c.wanted)
            << std::hex << "mask " << int(c.mask) << " attrib " << int(c.attrib);
}

}   // namespace
