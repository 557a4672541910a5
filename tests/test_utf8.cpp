#include <gtest/gtest.h>

#include "utf8.hpp"

namespace kelvanto {
namespace {

TEST(Utf8, CountsScalarValuesAndInvalidBytesOneEach) {
    struct Case { std::string text; std::size_t count; };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"t\xC3\xB6tal", 5},             // ö is two bytes, one character
        {"\xF0\x9F\x98\x80!", 2},        // an emoji is four bytes
        {"a\xFF" "b", 3},                 // a stray byte counts one
        {"\xE2\x82", 2},                  // a truncated sequence: each byte counts one
        {"\xED\xA0\x80", 3},              // an encoded surrogate is invalid
        {"\xC0\xAF", 2},                  // overlong form is invalid
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::char_count(c.text), c.count) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim("\xC2\xA0\t x \xE3\x80\x80"), "x");  // NBSP, tab, space, ideographic space
    EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_TRUE(utf8::is_blank("\xE2\x80\xA8\r\n"));
    EXPECT_FALSE(utf8::is_blank("\xFF"));
}

TEST(Utf8, ToValidReplacesEachInvalidSequenceWithOneReplacementCharacter) {
    struct Case { std::string bytes; std::string valid; };
    const Case cases[] = {
        {"receipt.pos", "receipt.pos"},
        {"caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD"},  // a valid U+FFFD stays
        {"a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"t\xC3\xB6tal", "t\xC3\xB6tal"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},          // a cut-off sequence is one fault
        {"x\xE2\x82", "x\xEF\xBF\xBD"},                // also at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form: two faults
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::to_valid(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace kelvanto
