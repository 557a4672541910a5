#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "support/headless_ui.hpp"
#include "template/parser.hpp"
#include "ui/designer_app.hpp"
#include "ui/editor_assist.hpp"
#include "ui/undo.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace kelvanto {
namespace {

using Names = std::vector<std::string_view>;

// ---- Directive completion ----

TEST(DirectiveCompletion, FindsTheTypedNameAndWhatCompletesIt) {
    struct Case {
        std::string text;
        std::size_t cursor;
        std::optional<DirectiveContext> context;
        std::optional<std::string> target;
        std::optional<std::string> suffix;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"@fe", 3, DirectiveContext{0, "fe"}, "feed", "ed"},
        {"  @BA", 5, DirectiveContext{2, "BA"}, "barcode", "rcode"},  // lower case whatever was typed
        {"@", 1, DirectiveContext{0, ""}, none, none},                  // all seven match, no common prefix
        {"@cut", 4, DirectiveContext{0, "cut"}, "cut", none},          // complete already: Tab still takes it
        {"@barcode", 8, DirectiveContext{0, "barcode"}, "barcode", none},
        {"@barcodes", 9, std::nullopt, none, none},                     // eight letters
        {"@xyz", 4, DirectiveContext{0, "xyz"}, none, none},
        {"x @fe", 5, std::nullopt, none, none},                         // text before the "@"
        {"@feed 3", 7, std::nullopt, none, none},                       // a space in the word
        {"@@fe", 4, std::nullopt, none, none},                          // "@" is no letter
        {"@ @fe", 5, std::nullopt, none, none},                         // only the line's first "@" counts
        {"\t@da", 4, DirectiveContext{1, "da"}, "date", "te"},
        {"\xC2\xA0@q", 4, DirectiveContext{2, "q"}, "qr", "r"},         // a no-break space is white space
        {"@feed", 3, DirectiveContext{0, "fe"}, "feed", "ed"},          // letters after the cursor are not read
        {"@cut\n@ti", 8, DirectiveContext{5, "ti"}, "time", "me"},
        {"@fe\n", 4, std::nullopt, none, none},                         // the cursor's line has no "@"
        {"@fe", 100, DirectiveContext{0, "fe"}, "feed", "ed"},          // beyond the end: at the end
        {"@ti\xC3\xA9", 4, DirectiveContext{0, "ti"}, "time", "me"},    // inside "é": before it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" cursor " << c.cursor);
        const auto context = directive_context_at_cursor(c.text, c.cursor);
        EXPECT_EQ(context, c.context);
        if (!context) continue;
        EXPECT_EQ(completion_target(context->word), c.target);
        EXPECT_EQ(completion_suffix(context->word), c.suffix);
    }
}

TEST(DirectiveCompletion, MatchesNamesByPrefixInListOrder) {
    EXPECT_EQ(matching_directives(""), (Names{"feed", "cut", "image", "barcode", "qr", "date", "time"}));
    EXPECT_EQ(matching_directives("C"), (Names{"cut"}));
    EXPECT_EQ(matching_directives("iMaG"), (Names{"image"}));
    EXPECT_EQ(matching_directives("feedx"), Names{});
    EXPECT_EQ(matching_directives("x"), Names{});
}

// ---- Text changes ----

TEST(TextChanges, InsertsASnippetAtTheCursorAndMovesTheCursorPastIt) {
    struct Case {
        std::string text;
        std::size_t cursor;
        std::string snippet;
        TextEdit expected;
    };
    const Case cases[] = {
        {"", 0, "@image logo.png\n", {"@image logo.png\n", 16}},
        {"Total 5", 6, "@feed 3\n", {"Total @feed 3\n5", 14}},  // mid-line: the rest starts the next line
        {"ab", 99, "@cut\n", {"ab@cut\n", 7}},                   // beyond the end: appended
        {"a\xC3\xA9", 2, "${Name}", {"a${Name}\xC3\xA9", 8}},    // inside "é": before it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insert_snippet(c.text, c.cursor, c.snippet), c.expected) << c.text;
    }
}

TEST(TextChanges, InsertionsInARowFollowEachOther) {
    const TextEdit first = insert_snippet("A\nB", 2, "@cut\n");
    const TextEdit second = insert_snippet(first.text, first.cursor, "@feed 3\n");
    EXPECT_EQ(second, (TextEdit{"A\n@cut\n@feed 3\nB", 15}));
}

TEST(TextChanges, AcceptingACompletionReplacesTheTypedLetters) {
    struct Case {
        std::string text;
        std::size_t old_cursor;
        std::size_t at;
        std::string target;
        TextEdit expected;
    };
    const Case cases[] = {
        {"@cu", 3, 0, "cut", {"@cut", 4}},
        {"@CU", 3, 0, "cut", {"@cut", 4}},
        {"@cut", 4, 0, "cut", {"@cut", 4}},                    // nothing to add: same text, same caret
        {"@cut\n@ti", 8, 5, "time", {"@cut\n@time", 10}},
        {"@feed", 3, 0, "feed", {"@feeded", 5}},               // letters after the cursor stay
        {"@c", 3, 0, "cut", {"@cut", 4}},                      // the editor shortened the text this frame
        {"@\xC3\xA9", 2, 0, "cut", {"@cut\xC3\xA9", 4}},       // old cursor inside "é": never sliced
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accept_completion(c.text, c.old_cursor, c.at, c.target), c.expected) << c.text;
    }
}

// The editor's Tab on "@cu": the completion is recorded as one change that a
// single undo takes back.
TEST(TextChanges, ACompletionIsUndoneInOneStep) {
    std::string body = "Hello\n@cu";
    UndoHistory history;
    const std::size_t cursor = body.size();
    const auto context = directive_context_at_cursor(body, cursor);
    ASSERT_TRUE(context);
    const auto target = completion_target(context->word);
    ASSERT_TRUE(target);
    history.push(body);
    TextEdit edit = accept_completion(body, cursor, context->at, *target);
    body = std::move(edit.text);
    EXPECT_EQ(body, "Hello\n@cut");
    EXPECT_EQ(edit.cursor, body.size());
    EXPECT_EQ(completion_suffix(directive_context_at_cursor(body, edit.cursor)->word), std::nullopt);

    ASSERT_TRUE(undo_step(history, body));
    EXPECT_EQ(body, "Hello\n@cu");
}

// ---- The Insert menu's items ----

TEST(InsertItems, BarcodesComeNativeThenRasterWithTheirKeywords) {
    const std::vector<InsertItem> expected = {
        {"Native CODE128", "@barcode CODE128 ${Data}\n"},
        {"Native EAN13", "@barcode EAN13 ${Data}\n"},
        {"Native EAN8", "@barcode EAN8 ${Data}\n"},
        {"Native CODE39", "@barcode CODE39 ${Data}\n"},
        {"Native UPC-A", "@barcode UPC-A ${Data}\n"},
        {"Native UPC-E", "@barcode UPC-E ${Data}\n"},
        {"Native ITF", "@barcode ITF ${Data}\n"},
        {"Native CODABAR", "@barcode CODABAR ${Data}\n"},
        {"Raster CODE128", "@barcode RASTER CODE128 ${Data}\n"},
        {"Raster EAN13", "@barcode RASTER EAN13 ${Data}\n"},
        {"Raster EAN8", "@barcode RASTER EAN8 ${Data}\n"},
        {"Raster CODE39", "@barcode RASTER CODE39 ${Data}\n"},
        {"Raster CODE93", "@barcode RASTER CODE93 ${Data}\n"},
        {"Raster UPC-A", "@barcode RASTER UPC-A ${Data}\n"},
        {"Raster UPC-E", "@barcode RASTER UPC-E ${Data}\n"},
        {"Raster ITF", "@barcode RASTER ITF ${Data}\n"},
        {"Raster CODABAR", "@barcode RASTER CODABAR ${Data}\n"},
        {"Raster CODE11", "@barcode RASTER CODE11 ${Data}\n"},
    };
    EXPECT_EQ(barcode_insert_items(), expected);
}

TEST(InsertItems, FixedListsHoldTheirLabelsInOrder) {
    auto labels = [](const std::vector<InsertItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.label);
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(labels(image_insert_items()), (L{"Image from file"}));
    EXPECT_EQ(labels(qr_insert_items()), (L{"Native QR (ESC/POS)", "Raster QR (auto version)", "Raster QR (version 5)"}));
    EXPECT_EQ(labels(datetime_insert_items()),
              (L{"@date (regional)", "@date DD-YYYY-MM", "@date MMMM DD", "@time (24h)", "@time 12h", "@time 24h"}));
}

// Every directive the menu offers is one line that the template language reads
// as the directive it names (Raster UPC-E included: only printing refuses it).
TEST(InsertItems, EveryDirectiveSnippetParsesAsOneDirective) {
    struct Expect {
        std::vector<InsertItem> items;
        std::size_t kind;  // index of the Block case
    };
    const Expect lists[] = {
        {image_insert_items(), Block(block::Image{}).index()},
        {barcode_insert_items(), Block(block::Barcode{}).index()},
        {qr_insert_items(), Block(block::Qr{}).index()},
    };
    for (const auto& list : lists) {
        for (const auto& item : list.items) {
            SCOPED_TRACE(item.label);
            EXPECT_TRUE(item.snippet.ends_with("\n"));
            EXPECT_EQ(item.snippet.find('\n'), item.snippet.size() - 1);
            const auto blocks = parse_template(item.snippet);
            ASSERT_TRUE(blocks) << blocks.error().message;
            ASSERT_EQ(blocks->size(), 1u);
            EXPECT_EQ(blocks->front().index(), list.kind);
        }
    }
    const auto qr = parse_template(qr_insert_items()[2].snippet);
    ASSERT_TRUE(qr);
    EXPECT_EQ(std::get<block::Qr>(qr->front()).version, 5);

    for (const auto& item : datetime_insert_items()) {
        SCOPED_TRACE(item.label);
        const auto blocks = parse_template(item.snippet);
        ASSERT_TRUE(blocks) << blocks.error().message;
        ASSERT_EQ(blocks->size(), 1u);
        const bool date = item.label.starts_with("@date");
        EXPECT_EQ(std::holds_alternative<block::Date>(blocks->front()), date);
        EXPECT_EQ(std::holds_alternative<block::Time>(blocks->front()), !date);
    }
}

TEST(InsertItems, ParametersJoinTheTemplatesNamesToTheUsualOnes) {
    auto snippets = [](std::string_view text) {
        std::vector<std::string> out;
        for (const auto& item : parameter_insert_items(text)) {
            EXPECT_EQ(item.label, item.snippet);
            out.push_back(item.snippet);
        }
        return out;
    };
    using S = std::vector<std::string>;
    const S usual = {"${Data}", "${Date}", "${DocumentNumber}", "${Name}", "${OrderId}", "${StoreName}",
                     "${Time}", "${Total}", "$[Checked]", "$[Done]", "$[Paid]"};
    EXPECT_EQ(snippets(""), usual);
    EXPECT_EQ(snippets("Hello ${Customer\n"), usual);  // does not parse: the usual names alone
    EXPECT_EQ(snippets("Total ${Total} $[Paid]"), usual);  // a name already there stays once

    EXPECT_EQ(snippets("Dear ${Customer}, $[Gift]"),
              (S{"${Customer}", "${Data}", "${Date}", "${DocumentNumber}", "${Name}", "${OrderId}", "${StoreName}",
                 "${Time}", "${Total}", "$[Checked]", "$[Done]", "$[Gift]", "$[Paid]"}));
    const S paid_as_text = snippets("${Paid}");
    EXPECT_NE(std::ranges::find(paid_as_text, "${Paid}"), paid_as_text.end());
    EXPECT_NE(std::ranges::find(paid_as_text, "$[Paid]"), paid_as_text.end());
    // Lower case sorts after every upper-case name.
    const S lower = snippets("${total}");
    EXPECT_EQ(lower[7], "${Total}");
    EXPECT_EQ(lower[8], "${total}");
    EXPECT_EQ(lower[9], "$[Checked]");
    // Names in directive data are taken as written, blanks included.
    EXPECT_EQ(snippets("@qr ${ a }").front(), "${ a }");
}


// ---- The text the editor widget holds ----

const std::string NUL_MARK = "\xE2\x90\x80";        // U+2400, what the editor shows for a NUL
const std::string PARTY = "\xF0\x9F\x8E\x89";       // U+1F389, four bytes
const std::string CONFETTI = "\xF0\x9F\x8E\x8A";    // U+1F38A: shares its first three bytes with PARTY
const std::string CLEF = "\xF0\x9D\x84\x9E";        // U+1D11E
const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(EditorText, EveryCharacterStaysOneCharacterAndNoNulReachesTheWidget) {
    struct Case {
        std::string body;
        std::string shown;
    };
    const Case cases[] = {
        {"Hello " + PARTY + PARTY + PARTY + "\n@cut\n", "Hello " + PARTY + PARTY + PARTY + "\n@cut\n"},
        {std::string("Visible line\0hidden\n", 20), "Visible line" + NUL_MARK + "hidden\n"},
        {std::string("\0\0", 2), NUL_MARK + NUL_MARK},
        {"caf\xC3\xA9 \xFF\xC3", "caf\xC3\xA9 " + REPLACEMENT + REPLACEMENT},  // bytes that are not UTF-8
        {NUL_MARK, NUL_MARK},  // the mark itself, typed by someone, is shown as it is
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        const std::string shown = editor_text(c.body);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(shown.find('\0'), std::string::npos);
        EXPECT_EQ(utf8::char_count(shown), utf8::char_count(c.body));
    }
}

// The editor changes its own text; the template changes only where it did.
TEST(EditorText, AChangeKeepsTheTemplatesOwnBytesOutsideTheEditedStretch) {
    const std::string with_nul("Visible line\0hidden after it\n@cut\n", 34);
    const std::string broken = "A\xFF" "B";
    const std::string nul(1, '\0');
    struct Case {
        std::string name;
        std::string body;
        std::string after;  // the widget's text after the edit
        std::size_t caret;  // where its caret stands then (a byte of `after`)
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing changed", with_nul, editor_text(with_nul), 5, with_nul},
        {"nothing changed, emoji", "Hi " + PARTY + CLEF + "\n", "Hi " + PARTY + CLEF + "\n", 0,
         "Hi " + PARTY + CLEF + "\n"},
        {"typed at the end", with_nul, editor_text(with_nul) + "X", 37, with_nul + "X"},
        {"typed before the NUL", with_nul, "Visible lines" + NUL_MARK + "hidden after it\n@cut\n", 13,
         std::string("Visible lines\0hidden after it\n@cut\n", 35)},
        {"the mark deleted deletes the NUL", with_nul, "Visible linehidden after it\n@cut\n", 12,
         "Visible linehidden after it\n@cut\n"},
        {"a typed mark stays the mark", "ab", "a" + NUL_MARK + "b", 4, "a" + NUL_MARK + "b"},
        {"an emoji replaced by one sharing its first bytes", PARTY + PARTY, PARTY + CONFETTI, 8, PARTY + CONFETTI},
        {"typed between two emoji", PARTY + PARTY, PARTY + "x" + PARTY, 5, PARTY + "x" + PARTY},
        {"an emoji deleted", "a" + PARTY + "b", "ab", 1, "ab"},
        {"a byte that is not UTF-8 kept beside an edit", broken, "A" + REPLACEMENT + "BC", 6, broken + "C"},
        {"the byte itself deleted", broken, "AB", 1, "AB"},
        {"everything replaced", with_nul, "new", 3, "new"},
        {"all deleted", with_nul, "", 0, ""},
        {"repeated letters: one of them deleted", "aaaa", "aaa", 1, "aaa"},
        // Look-alikes: a NUL beside a typed mark. The one at the caret is the one edited.
        {"the typed mark before a NUL deleted", NUL_MARK + nul, NUL_MARK, 0, nul},
        {"the NUL after a typed mark deleted", NUL_MARK + nul, NUL_MARK, 3, NUL_MARK},
        {"a mark typed before a NUL", nul, NUL_MARK + NUL_MARK, 3, NUL_MARK + nul},
        {"a mark typed after a NUL", nul, NUL_MARK + NUL_MARK, 6, nul + NUL_MARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = apply_editor_change(c.body, editor_text(c.body), c.after, c.caret);
        EXPECT_EQ(body, c.expected);
        EXPECT_EQ(editor_text(body), c.after);  // the widget's text again: the next frame sees no change
    }
}

// Many edits of many texts (NUL, emoji, bytes that are not UTF-8, the mark itself),
// each a stretch of the widget's text replaced by typed characters: the widget's text
// comes back as it was edited, and the template's own NULs and bytes that are not
// UTF-8 outside the stretch all stay (the caret telling look-alikes apart), while
// none is ever made.
TEST(EditorText, RandomEditsKeepWhatTheWidgetCannotHold) {
    const std::vector<std::string> pieces{"a", "b", "\n", std::string(1, '\0'), PARTY, CONFETTI, CLEF,
                                          NUL_MARK, "\xFF", "\xC3", "\xC3\xA9", REPLACEMENT};
    // The characters the widget cannot hold as they are: NUL and bytes that are not UTF-8.
    const auto unheld = [](std::string_view text, std::size_t from_char, std::size_t to_char) {
        std::size_t count = 0;
        std::size_t index = 0;
        for (std::size_t i = 0; i < text.size(); ++index) {
            const utf8::Decoded d = utf8::decode_at(text, i);
            const bool special = d.ch == 0 || (d.ch == utf8::replacement_char && d.length == 1);
            if (special && (index < from_char || index >= to_char)) ++count;
            i += d.length;
        }
        return count;
    };
    std::mt19937 random(20);
    const auto pick = [&](int most) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, most)(random);
        for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string body = pick(12);
        const std::string shown = editor_text(body);
        const std::size_t chars = utf8::char_count(shown);
        std::size_t from = random() % (chars + 1);
        std::size_t to = random() % (chars + 1);
        if (from > to) std::swap(from, to);
        const std::string typed = editor_text(pick(3));
        const std::size_t start = utf8::byte_offset_of_char(shown, from);
        const std::string after = shown.substr(0, start) + typed + shown.substr(utf8::byte_offset_of_char(shown, to));

        const std::string changed = apply_editor_change(body, shown, after, start + typed.size());
        SCOPED_TRACE(::testing::PrintToString(body) + " -> " + ::testing::PrintToString(after));
        ASSERT_EQ(editor_text(changed), after);
        const std::size_t all = unheld(changed, 0, 0);
        ASSERT_GE(all, unheld(body, from, to));  // none outside the stretch is lost
        ASSERT_LE(all, unheld(body, 0, 0));      // none is made
        if (after == shown) {
            ASSERT_EQ(changed, body);
        }
    }
}

// A key pressed before the typed one is let go: the designer's editor, fed by a
// real input queue as a window feeds it, puts the typed character where it was
// typed and keeps the template's NUL.
TEST(EditorPanel, AKeyPressedBeforeATypedOneIsLetGoKeepsTheTemplatesNul) {
    const auto press = [](Key key) { return KeyEvent{.key = key, .action = KeyAction::Press, .modifiers = {}}; };
    const auto release = [](Key key) { return KeyEvent{.key = key, .action = KeyAction::Release, .modifiers = {}}; };
    testing::HeadlessUi toolkit;
    DesignerApp app;
    app.body = std::string(1, '\0');
    const auto panel = [&](Ui& ui) { ui.central_panel([&] { editor_panel(ui, true, app); }); };
    const auto filter = [&](FrameInput& input) { app.filter_input(input); };
    InputQueue queue;
    toolkit.frames(queue, panel, filter);
    testing::push_click(queue, 700, 500);  // below the text: the caret after the NUL
    toolkit.frames(queue, panel, filter);
    ASSERT_EQ(app.cursor, 1u);

    for (const InputEvent& e : std::vector<InputEvent>{press(Key::X), TextEvent{U'x'}, press(Key::Home),
                                                       release(Key::X), release(Key::Home)}) {
        queue.push(e);
    }
    toolkit.frames(queue, panel, filter);
    EXPECT_EQ(app.body, std::string("\0x", 2));
    EXPECT_EQ(app.cursor, 0u);
    EXPECT_TRUE(app.dirty);
}

// The editor panel below a toolbar whose red line comes and goes, as the designer
// draws it: at every window height it fills its panel without a scroll bar, and
// keeps its right edge in every frame, the frame after the toolbar grew or shrank
// included. A panel too low for 8 rows scrolls.
TEST(EditorPanel, KeepsItsWidthWhenTheRedLineComesAndGoes) {
    testing::HeadlessUi toolkit(1200, 750);
    DesignerApp app;
    app.body = "Hello\n@bar";
    bool red_line = false;
    float right = 0;
    bool scrollbar = false;
    const auto window = [&](Ui& ui) {
        ui.top_panel("toolbar", [&] {
            ImGui::Button("New");
            if (red_line) error_label(ui, "line 2, column 1: unknown directive @bar");
        });
        ui.central_panel(
            [&] {
                editor_panel(ui, true, app);
                right = ImGui::GetItemRectMax().x;
                scrollbar = ImGui::GetCurrentWindow()->ScrollbarY;
            },
            !editor_panel_fits(ui, ui.free_size().y));
    };
    InputQueue queue;
    const float edge = 1200.0f - ImGui::GetStyle().WindowPadding.x;
    for (int height = 300; height <= 1100; ++height) {
        ImGui::GetIO().DisplaySize = ImVec2(1200.0f, static_cast<float>(height));
        for (const bool line : {false, true, false}) {
            red_line = line;
            for (int frame = 0; frame < 3; ++frame) {
                toolkit.frame(queue, window);
                ASSERT_EQ(right, edge) << height << " points high, frame " << frame << (line ? " with" : " without")
                                       << " the red line";
                ASSERT_FALSE(scrollbar) << height;
            }
        }
    }
    ImGui::GetIO().DisplaySize = ImVec2(1200.0f, 150.0f);
    for (int frame = 0; frame < 3; ++frame) toolkit.frame(queue, window);
    EXPECT_TRUE(scrollbar);
}

// A click on a button (the toolbar's) takes the keyboard from the editor; when
// the button gives it back, what is typed next goes to the caret, also after
// another field was typed into meanwhile.
TEST(EditorPanel, TakesTheKeyboardBackWithItsCaretWhereItWas) {
    for (const bool other_field_typed_into : {false, true}) {
        SCOPED_TRACE(other_field_typed_into ? "another field typed into" : "a button clicked");
        testing::HeadlessUi toolkit;
        DesignerApp app;
        app.body = "abcdef";
        std::string other;
        ImVec2 button;
        ImVec2 field;
        const auto window = [&](Ui& ui) {
            ui.top_panel("toolbar", [&] {
                if (ImGui::Button("Save")) app.editor.give_keyboard = true;
                button = ImGui::GetItemRectMin();
                ImGui::SameLine();
                ImGui::InputText("##other", &other);
                field = ImGui::GetItemRectMin();
            });
            ui.central_panel([&] { editor_panel(ui, true, app); });
        };
        InputQueue queue;
        toolkit.frames(queue, window);
        testing::push_click(queue, 700, 500);  // below the text: the caret at its end
        testing::push_key(queue, Key::Left);
        testing::push_key(queue, Key::Left);
        toolkit.frames(queue, window);
        ASSERT_EQ(app.cursor, 4u);
        if (other_field_typed_into) {
            testing::push_click(queue, field.x + 5, field.y + 5);
            queue.push(TextEvent{U'q'});
            toolkit.frames(queue, window);
            ASSERT_EQ(other, "q");
        }
        testing::push_click(queue, button.x + 5, button.y + 5);
        toolkit.frames(queue, window);
        queue.push(TextEvent{U'x'});
        testing::push_key(queue, Key::Backspace);
        queue.push(TextEvent{U'y'});
        toolkit.frames(queue, window);
        EXPECT_EQ(app.body, "abcdyef");
        EXPECT_EQ(app.cursor, 5u);
    }
}

}  // namespace
}  // namespace kelvanto
