// The name rule, name decoding and the quoted path form of the extraction.

#include "archive/zip_name.hpp"
#include "commands/scratch.hpp"
#include "text/utf8.hpp"

namespace ardovane::commands {
namespace {

// A ".." component is dropped and not resolved, so "a/../b" gives "a/b" and not "b". A backslash
// separates components as a slash does, and a name with nothing left gives the empty string.
TEST(EntryRelativePath, KeepsOnlyOrdinaryComponents) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The explicit length 17 keeps the bytes after the NUL in the string; a plain literal would
    // end at "safe" and the case would not test the tail at all.
    const std::vector<Case> cases = {
        {"a/b/c.txt", "a/b/c.txt"},
        {"a/../b", "a/b"},
        {"../../x", "x"},
        {"/etc/x", "etc/x"},
        {"./x", "x"},
        {"dir\\sub\\f", "dir/sub/f"},
        {"..\\..\\windows\\x", "windows/x"},
        {"dir/", "dir"},
        {"a//b///c", "a/b/c"},
        {std::string("safe\0/../../etc/x", 17), "safe"},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
        {"", ""},
        {"..", ""},
        {"./", ""},
        {"/", ""},
        {"../..\\./", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(entry_relative_path(test.name), test.expected);
    }
}

TEST(DecodeEntryName, FlagChoosesUtf8OrCodePage437) {
    struct Case {
        std::string stored;
        bool utf8_flag;
        std::string expected;
    };
    // The bytes C3 A9 stand here twice: without the flag each byte is a character of its own, with
    // it the pair is one é. Some literals are split because a hex escape takes in every hex digit
    // after it, so the "b" after \xFE would become part of the escape.
    const std::vector<Case> cases = {
        {"plain/name.txt", false, "plain/name.txt"},
        {"plain/name.txt", true, "plain/name.txt"},
        {"\x80z", false, "\u00C7z"},
        {"\xFF", false, "\u00A0"},
        {"\x01\x7F", false, "\x01\x7F"}, // below 0x80 is ASCII, control bytes included
        {"\xC3\xA9", false, "\u251C\u2310"},
        {"\xC3\xA9", true, "\u00E9"},
        {"\xD0\xAF\xD0\xB2\xD0\xB0", true, "Ява"},
        {"a\xFF\xFE"
         "b",
         true,
         "a\uFFFD\uFFFD"
         "b"},
        {"\xE2\x82"
         "A",
         true,
         "\uFFFD"
         "A"},                                        // a cut sequence is one replacement
        {"\xED\xA0\x80", true, "\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate is not UTF-8
        {"\xC0\xAF", true, "\uFFFD\uFFFD"},           // nor an overlong slash
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.stored);
        EXPECT_EQ(decode_entry_name(test.stored, test.utf8_flag), test.expected);
    }
}

TEST(DecodeEntryName, CodePage437AgreesWithPythonsCodec) {
    // The process id keeps test processes that run at the same time from writing the same file.
    auto expected_file = std::filesystem::temp_directory_path() / ("ardovane-cp437-" + std::to_string(getpid()));
    ASSERT_TRUE(testing::run_python("open(r'" + expected_file.string() +
                                    "', 'w', encoding='utf-8').write(bytes(range(128, 256)).decode('cp437'))"));
    std::string upper_half;
    // The counter is an int because an unsigned char could never exceed 0xFF, and the loop would
    // not end.
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        upper_half.push_back(static_cast<char>(byte));
    EXPECT_EQ(decode_entry_name(upper_half, false), testing::read_file(expected_file));
    std::filesystem::remove(expected_file);
}

TEST(QuotedPath, EscapesControlsQuotesMarksAndInvalidBytes) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/srv/out", "\"/srv/out\""},
        {"/home/игрок/Ардоване", "\"/home/игрок/Ардоване\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"tab\there\nline\rend", "\"tab\\there\\nline\\rend\""},
        {"back\\slash \"double\" 'single'", "\"back\\\\slash \\\"double\\\" \\'single\\'\""},
        {"bell\x07"
         "del\x7F",
         "\"bell\\u{7}del\\u{7f}\""},
        {"e\xCC\x81", "\"e\\u{301}\""}, // combining acute accent
        {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
        {"bad\xFF\xC3", "\"bad\\xFF\\xC3\""},
        {"cut\xE2\x82"
         "x",
         "\"cut\\xE2\\x82x\""},
        {"日本 😀", "\"日本 😀\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(quoted_path(test.path), test.expected);
    }
}

TEST(ValidUtf8, ReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(utf8_lossy("x86_64"), "x86_64");
    EXPECT_EQ(utf8_lossy("arm\xFF"
                         "64"),
              "arm\uFFFD64");
    // Three bytes of a four-byte sequence count as one invalid part and give one replacement; with
    // the fourth byte, 80, the sequence is complete and is kept.
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "😀");
}

} // namespace
} // namespace ardovane::commands
