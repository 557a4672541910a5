#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/text_wrap.hpp"
#include "support/alloc_count.hpp"

namespace kelvanto {
namespace {

using Lines = std::vector<std::string>;

struct WrapCase {
    const char* name;
    std::string text;
    std::size_t width;
    Lines lines;
};

const std::vector<WrapCase>& wrap_cases() {
    static const std::vector<WrapCase> cases = {
        {"empty text", "", 32, {""}},
        {"trailing line feed", "a\n", 32, {"a", ""}},
        {"lone line feed", "\n", 32, {"", ""}},
        {"blank line kept", "a\n\nb", 32, {"a", "", "b"}},
        {"break at space", "abc def", 5, {"abc", "def"}},
        {"exact fit stays", "abc de", 6, {"abc de"}},
        {"tail of a cut word stands alone", "abcdefg hi", 5, {"abcde", "fg", "hi"}},
        {"spaces dropped at a break", "ab    cd", 4, {"ab", "cd"}},
        {"trailing blanks of the last line remain", "ab   ", 10, {"ab   "}},
        {"leading indentation survives", "  ab", 10, {"  ab"}},
        {"indentation lost when the word does not fit with it", "  abcdefgh", 8, {"abcdefgh"}},
        {"over-long indentation is cut", "      abc", 4, {"    ", "  ", "abc"}},
        {"a tab counts one and stays", "a\tb", 3, {"a\tb"}},
        {"width 0 leaves pieces unwrapped", "abc def\nxyz", 0, {"abc def", "xyz"}},
        {"carriage return belongs to the word", "ab\r\ncd", 3, {"ab\r", "cd"}},
        {"carriage return counts one", "abc\r\n", 3, {"abc", "\r", ""}},
        {"no-break space is part of a word", "ab\xC2\xA0" "cd ef", 5, {"ab\xC2\xA0" "cd", "ef"}},
        {"over-long white space alone is cut", "   ", 2, {"  ", " "}},
        {"several spaces kept inside a line", "a  b c", 10, {"a  b c"}},
        {"word after a cut word starts a new line", "abcdef g", 3, {"abc", "def", "g"}},
        {"characters, not bytes", "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2,
         {"\xC3\xA4\xC3\xB6", "\xC3\xBC", "\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}},
        {"invalid bytes count one each", "\xFF\xC3 \xE2\x82", 2, {"\xFF\xC3", "\xE2\x82"}},
    };
    return cases;
}

TEST(WrapText, BreaksAsTheTableSays) {
    for (const auto& c : wrap_cases()) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.name;
}

// The text cut in three at every pair of places (empty pieces included, and
// characters split between pieces): the lines of the whole text, as a list
// item too.
TEST(WrapText, PiecesWrapAsTheirConcatenation) {
    for (const auto& c : wrap_cases()) {
        const std::string_view t = c.text;
        for (std::size_t i = 0; i <= t.size(); ++i) {
            for (std::size_t j = i; j <= t.size(); ++j) {
                const std::vector<std::string_view> pieces{t.substr(0, i), t.substr(i, j - i), t.substr(j)};
                Lines got;
                for_each_wrapped_line(pieces, c.width, [&got](std::string_view l) {
                    got.emplace_back(l);
                    return true;
                });
                EXPECT_EQ(got, c.lines) << c.name << " cut at " << i << " and " << j;
                Lines item;
                for_each_list_item_line(pieces, c.width + 2, 0, [&item](std::string_view prefix, std::string_view l) {
                    item.push_back(std::string(prefix) + std::string(l));
                    return true;
                });
                EXPECT_EQ(item, wrap_list_item(c.text, c.width + 2, 0)) << c.name << " cut at " << i << " and " << j;
            }
        }
    }
}

// A pass over megabytes of text in pieces that stops after three lines made
// three lines and copied no more than a line that crosses two pieces.
TEST(WrapText, PiecesStoppedEarlyCopyNoMoreThanTheirLines) {
    const std::string word(4'000'000, 'w');
    std::string words;
    for (int i = 0; i < 800'000; ++i) words += "word ";
    std::string lines;
    for (int i = 0; i < 2'000'000; ++i) lines += "x\n";
    const struct {
        const char* name;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"one word across pieces", {"w", word, word}},
        {"words across pieces", {"wo", words, words}},
        {"lines across pieces", {"x", lines, lines}},
    };
    for (const auto& c : cases) {
        std::size_t made = 0;
        const auto allocated = testing::bytes_allocated_by([&] {
            for_each_wrapped_line(c.pieces, 48, [&made](std::string_view) { return ++made < 3; });
        });
        EXPECT_EQ(made, 3u) << c.name;
        EXPECT_LT(allocated, 1024u) << c.name;
        std::size_t items = 0;
        const auto item_allocated = testing::bytes_allocated_by([&] {
            for_each_list_item_line(c.pieces, 48, 1, [&items](std::string_view, std::string_view) { return ++items < 3; });
        });
        EXPECT_EQ(items, 3u) << c.name;
        EXPECT_LT(item_allocated, 1024u) << c.name;
    }
}

TEST(WrapText, CountsCharactersNotBytes) {
    // Five two-byte letters fit a width of five; the sixth character goes to a new line.
    EXPECT_EQ(wrap_text("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8", 5), (Lines{"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8"}));
    EXPECT_EQ(wrap_text("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8\xC3\xA0", 5),
              (Lines{"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8", "\xC3\xA0"}));
    // A cut never splits a multi-byte character.
    EXPECT_EQ(wrap_text("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), (Lines{"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}));
}

TEST(WrapText, InvalidBytesCountOneEachAndSurvive) {
    EXPECT_EQ(wrap_text("\xFF\xFE\xFD", 2), (Lines{"\xFF\xFE", "\xFD"}));
}

TEST(WrapTokens, FirstAndLaterWidthsDiffer) {
    const std::string text = "aaa bbb ccc";
    EXPECT_EQ(wrap_tokens(tokenize_for_wrap(text), 3, 7), (Lines{"aaa", "bbb ccc"}));
    // A cut word uses the first limit once, then the later one.
    EXPECT_EQ(wrap_tokens(tokenize_for_wrap("abcdefghij"), 2, 4), (Lines{"ab", "cdef", "ghij"}));
    // A word that does not fit after the first line's text is judged again by the later limit.
    EXPECT_EQ(wrap_tokens(tokenize_for_wrap("ab cdef"), 4, 6), (Lines{"ab", "cdef"}));
    EXPECT_EQ(wrap_tokens(tokenize_for_wrap("ab cdefghi"), 8, 3), (Lines{"ab", "cde", "fgh", "i"}));
    EXPECT_EQ(wrap_tokens({}, 5, 5), (Lines{""}));
    EXPECT_EQ(wrap_tokens(tokenize_for_wrap(" a  b "), 0, 0), (Lines{" a  b "}));
}

TEST(TokenizeForWrap, AlternatesMaximalRuns) {
    const std::string text = "  ab\t c\n";
    const std::vector<WrapToken> expected = {
        {WrapTokenKind::Space, "  "}, {WrapTokenKind::Word, "ab"}, {WrapTokenKind::Space, "\t "}, {WrapTokenKind::Word, "c\n"}};
    EXPECT_EQ(tokenize_for_wrap(text), expected);
    EXPECT_TRUE(tokenize_for_wrap("").empty());
}

TEST(SplitAtCharCount, ReturnsTheRest) {
    EXPECT_EQ(split_at_char_count("h\xC3\xA9llo", 2), "llo");
    EXPECT_EQ(split_at_char_count("abc", 3), "");
    EXPECT_EQ(split_at_char_count("abc", 7), "");
    EXPECT_EQ(split_at_char_count("abc", 0), "abc");
}

TEST(WrapListItem, MarkerAndHangingIndent) {
    struct Case {
        std::string text;
        std::size_t width;
        std::uint8_t level;
        Lines lines;
    };
    const Case cases[] = {
        {"", 32, 0, {"* "}},
        {"alpha beta", 8, 0, {"* alpha", "  beta"}},
        {"alpha", 8, 1, {"  - alph", "    a"}},
        {"text", 2, 0, {"* text"}},                  // no room after the marker: unwrapped
        {"a b c", 4, 1, {"  - a b c"}},              // width equal to the marker: unwrapped
        {"one\ntwo", 32, 0, {"* one\ntwo"}},          // a line feed is part of a word
        {"x y", 7, 2, {"    - x", "      y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_list_item(c.text, c.width, c.level), c.lines) << c.text;
}

TEST(WrapTokens, TokensFromSeparateTextsJoinOnOneLine) {
    // Tokens need not be adjacent in memory: the line is then assembled from copies.
    const std::string a = "ab";
    const std::string space = " ";
    const std::string b = "cd";
    const std::string c = "efghij";
    const std::vector<WrapToken> tokens{{WrapTokenKind::Word, a}, {WrapTokenKind::Space, space},
                                        {WrapTokenKind::Word, b}, {WrapTokenKind::Space, space},
                                        {WrapTokenKind::Word, c}};
    EXPECT_EQ(wrap_tokens(tokens, 6, 6), (Lines{"ab cd", "efghij"}));
}

TEST(WrapText, StreamingFormsGiveTheSameLines) {
    Lines streamed;
    for_each_wrapped_line("abc def\nghi", 5, [&streamed](std::string_view l) {
        streamed.emplace_back(l);
        return true;
    });
    EXPECT_EQ(streamed, wrap_text("abc def\nghi", 5));
    Lines items;
    for_each_list_item_line("alpha beta", 8, 0, [&items](std::string_view prefix, std::string_view l) {
        items.push_back(std::string(prefix) + "|" + std::string(l));
        return true;
    });
    EXPECT_EQ(items, (Lines{"* |alpha", "  |beta"}));
}

// A sink that says stop gets no further line, however the lines are made:
// words, a word cut into pieces, hard breaks, list items.
TEST(WrapText, StreamingStopsWhenTheSinkSaysSo) {
    const struct {
        std::string text;
        std::size_t width;
    } cases[] = {{"ab cd ef gh", 2}, {"abcdefghij", 2}, {"a\nb\nc\nd\ne", 3}, {"ab\n\ncdefgh ij", 2}};
    for (const auto& c : cases) {
        const Lines all = wrap_text(c.text, c.width);
        ASSERT_GT(all.size(), 3u) << c.text;
        Lines got;
        for_each_wrapped_line(c.text, c.width, [&got](std::string_view l) {
            got.emplace_back(l);
            return got.size() < 3;
        });
        EXPECT_EQ(got, Lines(all.begin(), all.begin() + 3)) << c.text;
    }
    std::size_t items = 0;
    for_each_list_item_line("alpha beta gamma delta", 8, 1, [&items](std::string_view, std::string_view) {
        return ++items < 2;
    });
    EXPECT_EQ(items, 2u);
}

TEST(WrapText, LongTextIsLinear) {
    // 200,000 words on 32 columns: every line is built once.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "word ";
    const auto lines = wrap_text(text, 32);
    ASSERT_EQ(lines.size(), 200000u / 6 + 1);  // six "word" per 32-column line (29 characters)
    EXPECT_EQ(lines.front(), "word word word word word word");
    EXPECT_EQ(lines.back(), "word word ");
}

}  // namespace
}  // namespace kelvanto
