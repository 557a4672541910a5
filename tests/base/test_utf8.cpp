#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"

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

TEST(Utf8, MovesAByteIndexBackToTheStartOfItsCharacter) {
    const std::string text = "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, ö (2 bytes), € (3), emoji (4)
    struct Case { std::size_t index; std::size_t boundary; std::size_t char_index; };
    const Case cases[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 3, 2}, {4, 3, 2}, {5, 3, 2},
        {6, 6, 3}, {7, 6, 3}, {9, 6, 3},
        {10, 10, 4}, {11, 10, 4}, {1000, 10, 4},  // at or past the end: the length
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::char_boundary_at_or_before(text, c.index), c.boundary) << c.index;
        EXPECT_EQ(utf8::char_index_of_byte(text, c.index), c.char_index) << c.index;
    }
}

// Invalid bytes are characters of their own, so the boundaries are exactly the
// places that decoding the text from its start stops at.
TEST(Utf8, BoundariesAgreeWithDecodingFromTheStart) {
    const std::string text =
        "\x82\xAC" "x" "\xE2\x82" "\xE2\x82\xAC" "\xF0\x9F\x98" "\xC3" "\xC3\xB6" "\xED\xA0\x80" "\xF0\x9F\x98\x80";
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += utf8::decode_at(text, i).length) starts.push_back(i);
    for (std::size_t index = 0; index <= text.size(); ++index) {
        std::size_t expected = text.size();
        std::size_t count = starts.size();
        if (index < text.size()) {
            const auto at = std::upper_bound(starts.begin(), starts.end(), index) - 1;
            expected = *at;
            count = static_cast<std::size_t>(at - starts.begin());
        }
        EXPECT_EQ(utf8::char_boundary_at_or_before(text, index), expected) << index;
        EXPECT_EQ(utf8::char_index_of_byte(text, index), count) << index;
        EXPECT_EQ(utf8::byte_offset_of_char(text, count), expected) << index;
    }
}

}  // namespace
}  // namespace kelvanto
