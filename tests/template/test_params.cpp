/*
 * Tests the parameter helpers that work on parsed templates: collecting ${...} text and $[...]
 * checkbox names, reading yes/no words, substituting values into directive strings, turning
 * parameter spans into printable spans, and building preview text with sample values. Most inputs
 * go through parse_template first, so collection only sees templates the parser accepts.
 */
#include <gtest/gtest.h>

#include "template/params.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

// Records a failure when parsing fails, then returns empty Blocks so the test still runs to its
// expectations.
Blocks parse(const std::string& text) {
    auto got = parse_template(text);
    EXPECT_TRUE(got.has_value()) << text;
    return got ? *got : Blocks{};
}

TEST(Params, CollectsSortedByBytesWithKinds) {
    // Names come out in byte order, so uppercase "A", "B", "Z" sort before lowercase "a". The
    // repeated B appears once, the @date pattern ${Date} is not collected, and only $[a] is a
    // checkbox (true).
    const auto got = collect_parameters(parse("${B} $[a]\n\n- ${A}\n# ${B}\nx :right: ${Z}\n@date ${Date}"));
    EXPECT_EQ(got, (std::vector<TemplateParameter>{{"A", false}, {"B", false}, {"Z", false}, {"a", true}}));
}

TEST(Params, CollectsDirectivePlaceholdersUnvalidated) {
    struct Case {
        std::string text;
        std::vector<TemplateParameter> expected;
    };
    // Inside directives the name is taken verbatim up to the first closing brace, so an empty
    // name, padding spaces and "a${b" are all kept. $[...], an unclosed ${open and anything after
    // @date are not collected.
    const Case cases[] = {
        {"@qr ${}", {{"", false}}},
        {"@qr ${ a }", {{" a ", false}}},
        {"@barcode CODE128 ${a${b}", {{"a${b", false}}},
        {"@qr $[Paid]", {}},
        {"@image ${Dir}/logo-${Size}.png width=50%", {{"Dir", false}, {"Size", false}}},
        {"@qr ${open", {}},
        {"@date ${X}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_parameters(parse(c.text)), c.expected) << c.text;
}

TEST(Params, LaterKindReplacesEarlier) {
    // The parser rejects such a template; the collector on its own keeps the later kind.
    const Blocks blocks{block::Paragraph{Align::Left, {span::TextParam{"x"}, span::BoolParam{"x"}}}};
    EXPECT_EQ(collect_parameters(blocks), (std::vector<TemplateParameter>{{"x", true}}));
}

TEST(Params, BooleanWords) {
    struct Case {
        std::string text;
        std::optional<bool> expected;
    };
    // Words are trimmed of Unicode white space (NBSP and ideographic space around "no") and
    // matched without regard to case. Empty or blank text reads as false, and any other word gives
    // nullopt.
    const Case cases[] = {
        {"  YES ", true}, {"Y", true}, {"1", true}, {"on", true}, {"True", true},
        {"", false}, {"   ", false}, {"Off", false}, {"0", false}, {"n", false}, {"FALSE", false},
        {"\xC2\xA0no\xE3\x80\x80", false},
        {"2", std::nullopt}, {"truee", std::nullopt}, {"ja", std::nullopt}, {"\xC3\xBF", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bool_value(c.text), c.expected) << "'" << c.text << "'";
}

TEST(Params, SubstitutesDirectiveStrings) {
    struct Case {
        std::string text;
        ParamValues values;
        std::string expected;
    };
    // Values go in unchanged (" 5 " keeps its spaces), but a blank-only value acts like a missing
    // one and inserts nothing. A lone $, an unclosed ${ and a $[x] are left as literal text.
    const Case cases[] = {
        {"Total: ${T}", {{"T", " 5 "}}, "Total:  5 "},
        {"Total: ${T}", {{"T", "   "}}, "Total: "},
        {"Total: ${T}", {}, "Total: "},
        {"Cost $5", {}, "Cost $5"},
        {"${open", {{"open", "x"}}, "${open"},
        {"end ${", {}, "end ${"},
        {"${a}${b}-${a}", {{"a", "1"}, {"b", "2"}}, "12-1"},
        {"${a${b}", {{"a${b", "v"}}, "v"},
        {"$[x] ${}", {{"", "e"}}, "$[x] e"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_text_params(c.text, c.values), c.expected) << c.text;
}

TEST(Params, ResolvesSpansForPrinting) {
    const Spans spans{span::Text{"a"}, span::TextParam{"T"}, span::BoolParam{"B"}, span::BoolParam{"C"},
                      span::BoolParam{"Missing"}, span::TextParam{"Gone"}, span::Checkbox{true}};
    // "maybe" is not a yes/no word and gives an unchecked box, while " yes" is trimmed and checks
    // its box. A missing bool gives an unchecked box, a missing text becomes empty Text, "  " is
    // kept verbatim, and a fixed Checkbox passes through.
    const ParamValues values{{"T", "  "}, {"B", "maybe"}, {"C", " yes"}};
    EXPECT_EQ(resolve_spans(spans, values),
              (Spans{span::Text{"a"}, span::Text{"  "}, span::Checkbox{false}, span::Checkbox{true},
                     span::Checkbox{false}, span::Text{""}, span::Checkbox{true}}));
}

TEST(Params, PreviewUsesValuesOrSamples) {
    const auto blocks = parse("Order ${OrderDate} $[Paid]");
    const auto& spans = std::get<block::Paragraph>(blocks[0]).spans;
    // Without values, a text parameter shows a sample picked from its name (OrderDate gives
    // 20260115), and a checkbox shows "[ ]" or "[x]".
    EXPECT_EQ(spans_preview_text(spans, {}), "Order 20260115 [ ]");
    EXPECT_EQ(spans_preview_text(spans, {{"OrderDate", "1 May"}, {"Paid", "on"}}), "Order 1 May [x]");
    EXPECT_EQ(spans_preview_text({span::Checkbox{true}, span::Checkbox{false}}, {}), "[x][ ]");

    struct Case {
        std::string name;
        std::string sample;
    };
    // GRANDTOTAL, unitPrice and amount all give 99.99, so the name match ignores case and position
    // inside the name.
    const Case samples[] = {
        {"StoreName", "Sample Store"},  {"QrData", std::string(sample_value_for("url"))}, {"Data", "1234567890"},
        {"GRANDTOTAL", "99.99"},        {"unitPrice", "99.99"},              {"amount", "99.99"},
        {"EanCode", "4006381333931"},   {"myBarcode", "4006381333931"},      {"LinkTo", std::string(sample_value_for("qr"))},
        {"updated", "20260115"},        {"store", "Sample Store"},
    };
    for (const auto& c : samples) {
        EXPECT_EQ(spans_preview_text({span::TextParam{c.name}}, {}), c.sample) << c.name;
    }
    EXPECT_TRUE(sample_value_for("url").starts_with("https://"));
    EXPECT_EQ(substitute_with_samples("${Total}", {{"Total", "12"}}), "12");
    // A blank value falls back to the sample, as in preview text. An unclosed ${ stays literal.
    EXPECT_EQ(substitute_with_samples("${Total}", {{"Total", "  "}}), "99.99");
    EXPECT_EQ(substitute_with_samples("x ${open", {}), "x ${open");
}

}  // namespace
}  // namespace kelvanto
