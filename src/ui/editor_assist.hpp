#pragma once
// The designer's editor: first its helpers that need no window, directive
// completion (finding the directive name typed at the cursor and what completes
// it), the text changes of an accepted completion and of an insertion, and the
// items of the Insert menu, pure functions over the template text; then the
// editor panel and the Insert menu that draw with the toolkit and call them.
//
// Cursors are byte indices into the UTF-8 text. A cursor may lie past the end
// or inside a character after an edit; every operation here clamps it to the
// text and moves it back to the first byte of its character first
// (utf8::char_boundary_at_or_before). Where the toolkit counts characters,
// utf8::char_index_of_byte and utf8::byte_offset_of_char convert.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets.hpp"

namespace kelvanto {

// ---- Directive completion ----

// The seven directive names in the order matches are given in. They begin with
// seven different letters, so a non-empty word matches at most one of them.
inline constexpr std::array<std::string_view, 7> DIRECTIVE_NAMES{"feed", "cut", "image", "barcode", "qr", "date", "time"};

// A directive name being typed: the byte index of its "@" and the word between
// that "@" and the cursor (0 to 7 ASCII letters).
struct DirectiveContext {
    std::size_t at = 0;
    std::string word;
    bool operator==(const DirectiveContext&) const = default;
};

// The directive name typed on the cursor's line: the line's first "@", with
// nothing but white space before it on the line, followed up to the cursor by
// at most seven ASCII letters. Text after the cursor is not looked at.
std::optional<DirectiveContext> directive_context_at_cursor(std::string_view text, std::size_t cursor);

// The directive names that begin with `word` (ASCII case ignored), in list order;
// the empty word matches all seven.
std::vector<std::string_view> matching_directives(std::string_view word);

// What replaces the typed word when Tab accepts: the single matching name (also
// when it equals the word), or the longest common prefix of several matches when
// it is longer than the word. Always lower case.
std::optional<std::string> completion_target(std::string_view word);

// The hint drawn after the cursor: the completed name without the typed letters.
// Present only when completion_target is, and only when it adds letters.
std::optional<std::string> completion_suffix(std::string_view word);

// ---- Text changes ----

// A template text after a change, with the cursor (byte index) that goes with it.
struct TextEdit {
    std::string text;
    std::size_t cursor = 0;
    bool operator==(const TextEdit&) const = default;
};

// `snippet` inserted at the cursor (clamped, moved back to a character boundary);
// the cursor ends up just after the snippet.
TextEdit insert_snippet(std::string_view text, std::size_t cursor, std::string_view snippet);

// An accepted completion: the bytes from just after the "@" at `at` up to the
// cursor as it was before the editor ran (`old_cursor`) are replaced by `target`,
// and the cursor goes to `at` + 1 + the length of `target`. Both ends are clamped
// to the text and moved back to character boundaries first, so a text that the
// editor shortened in the same frame is never sliced inside a character; the
// returned cursor is not clamped (its users clamp it).
TextEdit accept_completion(std::string_view text, std::size_t old_cursor, std::size_t at, std::string_view target);

// ---- The text the editor widget holds ----

// What stands in the editor for a NUL character of the template: U+2400 SYMBOL FOR
// NULL. The widget's text ends at a NUL, which would hide the rest of the template.
inline constexpr std::string_view NUL_PLACEHOLDER = "\xE2\x90\x80";

// The template as the editor widget holds it: each NUL as NUL_PLACEHOLDER, each
// byte that is not UTF-8 as U+FFFD, everything else as it is. Each character of
// the template stays one character, so a caret's character index is the same in
// both texts.
std::string editor_text(std::string_view body);

// The template after the widget changed its text from `before` (editor_text of
// `body`) to `after`, with its caret at byte `caret` of `after`: the stretch between
// the characters that both texts share at their start and at their end (the edit
// taken to end at the caret) is taken as typed; outside it the template keeps its
// own bytes, so a NUL or a byte that is not UTF-8 survives every edit made
// elsewhere, and an unchanged text gives the template back byte for byte.
std::string apply_editor_change(std::string_view body, std::string_view before, std::string_view after,
                                std::size_t caret);

// ---- The Insert menu's items ----

// One entry of the Insert menu: its button text and the text it inserts.
// Directive snippets end with a line feed; parameter snippets do not.
struct InsertItem {
    std::string label;
    std::string snippet;
    bool operator==(const InsertItem&) const = default;
};

// "Image from file".
std::vector<InsertItem> image_insert_items();
// The eight native barcodes ("Native CODE128", ...), then the ten raster ones
// ("Raster CODE128", ...), each with ${Data} as its data.
std::vector<InsertItem> barcode_insert_items();
// A native QR code, a raster one of automatic version and a raster one of version 5.
std::vector<InsertItem> qr_insert_items();
// @date regional and with two patterns; @time plain, 12h and 24h.
std::vector<InsertItem> datetime_insert_items();
// "${Name}" for every text parameter and "$[Name]" for every checkbox parameter
// that the template uses (nothing when it does not parse) or that is among the
// usual names, each kind sorted by the names' bytes, text parameters first.
std::vector<InsertItem> parameter_insert_items(std::string_view template_text);


// ---- The editor panel and the Insert menu (drawn with the toolkit) ----

struct DesignerApp;

// What the designer's editor keeps between frames, besides the toolkit's own
// state of the text widget.
struct EditorView {
    // The caret the editor reported last or the program set since (a byte index
    // into the text); none while the editor never had the keyboard focus.
    std::optional<std::size_t> stored_cursor;
    // The text as the editor widget left it after its last pass. When the text
    // differs at the next pass, the program changed it meanwhile (undo, an
    // insertion, a completion, a document opened) and a widget being edited takes
    // the new text before it reads the frame's keys.
    std::string widget_text;
    // The completion that this frame's Tab accepts, armed before any widget saw
    // the frame's input.
    std::optional<DirectiveContext> armed;
    // The toolkit's identity of the editor widget, once it was drawn.
    std::uint32_t widget_id = 0;
    // The editor takes the keyboard when it is drawn next, its caret at `cursor`:
    // a click on a toolbar button took it away, and left no window open.
    bool give_keyboard = false;
};

// Rows of the editor for the height its text may take: the whole rows of
// `row_height` (at least 1) that fit, at least 8 and at most 500.
std::size_t editor_rows(float available_height, float row_height);
// The editor's height for `available_height` left under its heading: its rows
// (editor_rows of what its frame, `frame_height` together, leaves) and its frame.
// At most `available_height` whenever 8 rows fit.
float editor_height(float available_height, float row_height, float frame_height);
// Whether the editor panel fits a central panel `panel_height` high, its heading
// included: always but when 8 rows do not fit. The designer then draws the panel
// without a scroll bar, so the editor keeps its width when the panel changes its
// height (the red line under the toolbar comes or goes).
bool editor_panel_fits(Ui& ui, float panel_height);

// Before widgets see the frame's input: while the Print window is closed and a
// completion is available at the caret, a plain Tab (no Shift, Alt, Ctrl or
// Super held) accepts it: the Tab presses made without Ctrl are taken out of the
// frame, so that nothing else acts on them, and the completion is armed for the
// editor panel. True when armed.
bool arm_completion(DesignerApp& app, FrameInput& input);

// The Design tab's editor: the heading "Editor" and the template in a monospace
// multi-line editor as wide as the panel and at least editor_rows high, growing
// with the text; the caret kept in `cursor`; each frame that changed the text
// recorded for undo; an armed completion applied; the rest of an available
// completion painted dimmed after the caret; the keyboard taken when asked
// (EditorView::give_keyboard), with the caret at `cursor`, for the keys of the
// same frame on. Greyed and deaf when not `enabled`.
void editor_panel(Ui& ui, bool enabled, DesignerApp& app);

// Puts `snippet` into the text at the caret (clamped to a character boundary),
// moves the caret after it (the editor shows it there from the next frame on),
// records the text before for undo, marks the document changed, shows the
// Design tab and gives the editor the keyboard.
void insert_at_cursor(DesignerApp& app, std::string_view snippet);

// The content of the open "Insert" menu: "Image — Image from file", the submenus
// "Barcode", "QR code", "Date / time" and "Parameters", "@feed" and "@cut". A
// click inserts the item's snippet and closes the whole menu.
void insert_menu(DesignerApp& app);

void barcode_submenu(DesignerApp& app);
void qr_submenu(DesignerApp& app);
void datetime_submenu(DesignerApp& app);
void parameters_submenu(DesignerApp& app);

}  // namespace kelvanto
