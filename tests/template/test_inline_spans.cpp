/*
 * Tests parse_inline_spans. It splits template text into plain text, ${name} text parameters,
 * $[name] checkbox parameters and [ ], [x] checkboxes, and reports malformed parameters with their
 * position. T, P, B and C build the expected spans. The cases also check is_valid_param_name and
 * that long input without parameters parses in linear time.
 */
#include <gtest/gtest.h>

#include "template/inline_spans.hpp"

namespace kelvanto {
namespace {

Span T(std::string s) { return span::Text{std::move(s)}; }
Span P(std::string s) { return span::TextParam{std::move(s)}; }
Span B(std::string s) { return span::BoolParam{std::move(s)}; }
Span C(bool checked) { return span::Checkbox{checked}; }

struct SpanCase {
    std::string text;
    Spans expected;
};

TEST(InlineSpans, SplitsTextParametersAndCheckboxes) {
    // A '$' that starts no parameter ends the current text span and starts a new one, as in "Price
    // $5". Expected output can therefore hold adjacent Text spans. "[ x]" and "[xx]" are not
    // checkboxes and stay text.
    const SpanCase cases[] = {
        {"", {}},
        {"Hello ${Name}!", {T("Hello "), P("Name"), T("!")}},
        {"$[Paid] Paid in full", {B("Paid"), T(" Paid in full")}},
        {"[] a", {C(false), T(" a")}},
        {"[ ] a", {C(false), T(" a")}},
        {"[x] a", {C(true), T(" a")}},
        {"[X] a", {C(true), T(" a")}},
        {"[ x] a", {T("[ x] a")}},
        {"[xx] [*]", {T("[xx] [*]")}},
        {"a[x]b", {T("a"), C(true), T("b")}},
        {"Price $5", {T("Price "), T("$5")}},
        {"end $", {T("end "), T("$")}},
        {"${a}${b}", {P("a"), P("b")}},
        {"$$[x]", {T("$"), B("x")}},
        {"[[x]]", {T("["), C(true), T("]")}},
        {"multi\nline ${_total1}", {T("multi\nline "), P("_total1")}},
        {"caf\xC3\xA9 [x]", {T("caf\xC3\xA9 "), C(true)}},
    };
    for (const auto& c : cases) {
        // The trailing arguments are the line and first column that errors report; they don't
        // change a successful result.
        const auto got = parse_inline_spans(c.text, 1, 1);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << to_string(got.error());
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

struct ErrorCase {
    std::string text;
    std::uint64_t base;
    std::string message;
    std::uint64_t column;
};

// The reported line is the one passed (9). The column is the base plus the characters before the
// opening '$'. In "ab ${x" with base 1 the '$' is the fourth character, giving column 4. A newline
// counts as one character and doesn't reset the column: "ab\n${a b}" gives 4.
TEST(InlineSpans, ReportsErrorsAtTheOpeningDollar) {
    const ErrorCase cases[] = {
        {"${}", 1, "invalid parameter name ''", 1},
        {"$[]", 1, "invalid checkbox parameter name ''", 1},
        {"${ Name }", 1, "invalid parameter name ' Name '", 1},
        {"ab ${x", 1, "unclosed parameter ${...}", 4},
        {"ab $[x", 1, "unclosed parameter $[...]", 4},
        {"${", 1, "unclosed parameter ${...}", 1},
        {"x ${1total}", 1, "invalid parameter name '1total'", 3},
        {"${total-1}", 1, "invalid parameter name 'total-1'", 1},
        {"${t\xC3\xB6tal}", 1, "invalid parameter name 't\xC3\xB6tal'", 1},
        {"\xC3\xA9\xC3\xA9 $[a b]", 5, "invalid checkbox parameter name 'a b'", 8},  // columns count characters
        {"ab\n${a b}", 1, "invalid parameter name 'a b'", 4},
        {"${a\nb}", 1, "invalid parameter name 'a\nb'", 1},
        {"\xFF${", 1, "unclosed parameter ${...}", 2},  // an invalid byte counts one
    };
    for (const auto& c : cases) {
        // The line argument is 9 here, and each case's base is its starting column.
        const auto got = parse_inline_spans(c.text, 9, c.base);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), (ParseError{c.message, 9, c.column})) << c.text;
    }
}

TEST(InlineSpans, ParameterNameRule) {
    // Names start with a letter or underscore and go on with ASCII letters, digits or underscores.
    // Surrounding spaces are not trimmed.
    for (const char* ok : {"_total1", "A", "_", "Name_2"}) EXPECT_TRUE(is_valid_param_name(ok)) << ok;
    for (const char* bad : {"", "1total", "total-1", "t\xC3\xB6tal", " a", "a "}) {
        EXPECT_FALSE(is_valid_param_name(bad)) << bad;
    }
}

TEST(InlineSpans, LongTextIsLinear) {
    // A megabyte of brackets and dollars that never form a parameter must not go quadratic.
    std::string text;
    // 200000 repeats of four bytes make 800000 bytes, none of which closes a parameter or
    // checkbox.
    for (int i = 0; i < 200000; ++i) text += "[a$ ";
    const auto got = parse_inline_spans(text, 1, 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_GT(got->size(), 1u);
}

}  // namespace
}  // namespace kelvanto
