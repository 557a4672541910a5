/*
 * Supports a template editor by finding an '@' directive word being typed at the cursor,
 * completing directive names, applying insertions and completions as text edits with a new cursor,
 * and building the Insert menu's item lists. directive_context_at_cursor yields the '@' offset and
 * the partial word. completion_target or completion_suffix turns that word into completed text,
 * and accept_completion writes the target over the word. Cursors are byte offsets, moved back to a
 * UTF-8 character boundary before use. Parameter items merge fixed usual names with the names
 * parsed from the current template.
 */
#include "editor_assist.hpp"

#include <algorithm>
#include <set>

#include "dsl/blocks.hpp"
#include "dsl/parser.hpp"
#include "params.hpp"
#include "utf8.hpp"

namespace kelvanto {

// ---- Directive completion ----

namespace {

// No directive name is longer, so a longer word can match none.
constexpr std::size_t LONGEST_DIRECTIVE_NAME = 7;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view common_prefix(std::string_view a, std::string_view b) {
    // std::mismatch over both ranges stops at the end of the shorter one, so "date" and "data"
    // give "dat".
    const auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return a.substr(0, static_cast<std::size_t>(end_a - a.begin()));
}

// The text the matches agree on: the single match, or the longest common prefix
// of several; none without a match.
std::optional<std::string_view> completed_text(const std::vector<std::string_view>& matches) {
    if (matches.empty()) return std::nullopt;
    std::string_view prefix = matches.front();
    // Starting from the first match lets the prefix only shrink; comparing the first match with
    // itself leaves it unchanged.
    for (const std::string_view name : matches) prefix = common_prefix(prefix, name);
    return prefix;
}

}  // namespace

std::optional<DirectiveContext> directive_context_at_cursor(std::string_view text, std::size_t cursor) {
    // Moving the cursor to a boundary keeps the substr below from splitting a multibyte character.
    cursor = utf8::char_boundary_at_or_before(text, cursor);
    const std::string_view before = text.substr(0, cursor);
    const std::size_t line_feed = before.rfind('\n');
    const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    const std::size_t at = before.find('@', line_start);
    if (at == std::string_view::npos) return std::nullopt;
    if (!utf8::is_blank(before.substr(line_start, at - line_start))) return std::nullopt;
    const std::string_view word = before.substr(at + 1);
    // The word runs from after '@' up to the cursor, so any space or digit means the cursor has
    // left the name. A bare '@' gives an empty word, which all_of accepts.
    if (word.size() > LONGEST_DIRECTIVE_NAME || !std::ranges::all_of(word, is_ascii_letter)) return std::nullopt;
    return DirectiveContext{at, std::string(word)};
}

std::vector<std::string_view> matching_directives(std::string_view word) {
    std::string folded(word);
    // Only ASCII capitals are lowered before the prefix test, so "DA" is tested as "da".
    std::ranges::transform(folded, folded.begin(), ascii_lower);
    std::vector<std::string_view> matches;
    for (const std::string_view name : DIRECTIVE_NAMES) {
        if (name.starts_with(folded)) matches.push_back(name);
    }
    return matches;
}

std::optional<std::string> completion_target(std::string_view word) {
    const auto matches = matching_directives(word);
    const auto completed = completed_text(matches);
    if (!completed) return std::nullopt;
    // A single match is returned even when it adds nothing to the word. With several matches a
    // target exists only if their common prefix is longer than the word.
    if (matches.size() == 1 || completed->size() > word.size()) return std::string(*completed);
    return std::nullopt;
}

std::optional<std::string> completion_suffix(std::string_view word) {
    const auto completed = completed_text(matching_directives(word));
    // Both sides are ASCII letters here, so word.size() bytes is also the number of characters to
    // skip.
    if (!completed || completed->size() <= word.size()) return std::nullopt;
    return std::string(completed->substr(word.size()));
}

// ---- Text changes ----

TextEdit insert_snippet(std::string_view text, std::size_t cursor, std::string_view snippet) {
    const std::size_t pos = utf8::char_boundary_at_or_before(text, cursor);
    std::string result;
    result.reserve(text.size() + snippet.size());
    result.append(text.substr(0, pos)).append(snippet).append(text.substr(pos));
    // The returned cursor sits just after the inserted snippet.
    return TextEdit{std::move(result), pos + snippet.size()};
}

TextEdit accept_completion(std::string_view text, std::size_t old_cursor, std::size_t at, std::string_view target) {
    const std::size_t end = utf8::char_boundary_at_or_before(text, old_cursor);
    // Using std::min keeps start at or before end when the cursor is at or before the '@', so the
    // replaced range is never negative.
    const std::size_t start = utf8::char_boundary_at_or_before(text, std::min(at + 1, end));
    std::string result;
    result.reserve(text.size() - (end - start) + target.size());
    result.append(text.substr(0, start)).append(target).append(text.substr(end));
    // The new cursor is placed right after the full target name that follows the '@'.
    return TextEdit{std::move(result), at + 1 + target.size()};
}

// ---- The Insert menu's items ----

namespace {

constexpr Symbology ALL_SYMBOLOGIES[] = {
    Symbology::Code128, Symbology::Ean13, Symbology::Ean8, Symbology::Code39, Symbology::Code93,
    Symbology::UpcA,    Symbology::UpcE,  Symbology::Itf,  Symbology::Codabar, Symbology::Code11,
};

constexpr std::string_view USUAL_TEXT_PARAMETERS[] = {"DocumentNumber", "Data", "Name", "StoreName",
                                                      "Total",          "OrderId", "Date", "Time"};
constexpr std::string_view USUAL_CHECKBOX_PARAMETERS[] = {"Paid", "Done", "Checked"};

}  // namespace

std::vector<InsertItem> image_insert_items() { return {{"Image from file", "@image logo.png\n"}}; }

std::vector<InsertItem> barcode_insert_items() {
    std::vector<InsertItem> items;
    // The display names are also keywords the parser reads back.
    for (const Symbology s : ALL_SYMBOLOGIES) {
        // Raster-only symbologies get no native item but still appear in the raster loop below.
        if (symbology_is_raster_only(s)) continue;
        const std::string name(symbology_display_name(s));
        items.push_back({"Native " + name, "@barcode " + name + " ${Data}\n"});
    }
    for (const Symbology s : ALL_SYMBOLOGIES) {
        const std::string name(symbology_display_name(s));
        items.push_back({"Raster " + name, "@barcode RASTER " + name + " ${Data}\n"});
    }
    return items;
}

std::vector<InsertItem> qr_insert_items() {
    return {
        {"Native QR (ESC/POS)", "@qr ${Data}\n"},
        {"Raster QR (auto version)", "@qr RASTER ${Data} scale=4 ecc=M\n"},
        {"Raster QR (version 5)", "@qr RASTER ${Data} version=5 scale=4 ecc=M\n"},
    };
}

std::vector<InsertItem> datetime_insert_items() {
    return {
        {"@date (regional)", "@date\n"},     {"@date DD-YYYY-MM", "@date DD-YYYY-MM\n"},
        {"@date MMMM DD", "@date MMMM DD\n"}, {"@time (24h)", "@time\n"},
        {"@time 12h", "@time 12h\n"},         {"@time 24h", "@time 24h\n"},
    };
}

std::vector<InsertItem> parameter_insert_items(std::string_view template_text) {
    // std::string orders by bytes, upper case before lower case.
    std::set<std::string, std::less<>> text_names(std::begin(USUAL_TEXT_PARAMETERS), std::end(USUAL_TEXT_PARAMETERS));
    std::set<std::string, std::less<>> checkbox_names(std::begin(USUAL_CHECKBOX_PARAMETERS),
                                                      std::end(USUAL_CHECKBOX_PARAMETERS));
    // If parsing fails, only the usual names are offered. The sets drop duplicates, but a name can
    // land in both lists when the template uses it both ways.
    if (const auto blocks = parse_template(template_text)) {
        for (const auto& parameter : collect_parameters(*blocks)) {
            (parameter.checkbox ? checkbox_names : text_names).insert(parameter.name);
        }
    }
    std::vector<InsertItem> items;
    // Each item's label and inserted text are the same placeholder.
    for (const auto& name : text_names) items.push_back({"${" + name + "}", "${" + name + "}"});
    for (const auto& name : checkbox_names) items.push_back({"$[" + name + "]", "$[" + name + "]"});
    return items;
}

}  // namespace kelvanto
