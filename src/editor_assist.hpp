#pragma once
// The designer editor's helpers that need no window: directive completion
// (finding the directive name typed at the cursor and what completes it), the
// text changes of an accepted completion and of an insertion, and the items of
// the Insert menu. Pure functions over the template text; the editor panel and
// the menu that draw with the toolkit call them.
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

}  // namespace kelvanto
