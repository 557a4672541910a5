/*
 * Splits one line of inline markup into spans, scanning left to right by byte. At each position it
 * tries, in order, a ${Name} or $[Name] parameter reference, then a literal checkbox form, and
 * otherwise takes a plain text run. Names are checked with is_valid_param_name. The first unclosed
 * or badly named reference stops parsing with a ParseError, and only then are bytes counted as
 * UTF-8 characters to give its column.
 */
#include "template/inline_spans.hpp"

#include "base/utf8.hpp"

namespace kelvanto {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the literal checkbox form starting at `pos` (0 when there is none),
// and whether it is checked.
std::size_t checkbox_at(std::string_view text, std::size_t pos, bool& checked) {
    // Precondition: pos < text.size(). A checkbox needs at least one character after "[", so a "["
    // at the very end stays text.
    if (text[pos] != '[' || pos + 1 >= text.size()) return 0;
    const char c1 = text[pos + 1];
    if (c1 == ']') {
        checked = false;
        return 2;
    }
    // The three-character forms need "]" right after the middle character, so "[xy]" or "[x" give
    // 0 and remain text.
    if (pos + 2 >= text.size() || text[pos + 2] != ']') return 0;
    if (c1 == ' ') {
        checked = false;
        return 3;
    }
    if (c1 == 'x' || c1 == 'X') {
        checked = true;
        return 3;
    }
    return 0;
}

ParseError error_at(std::string message, std::string_view text, std::size_t dollar_pos,
                    std::uint64_t line, std::uint64_t base_column) {
    // Example: for "é${", the "$" sits at byte 2 but is the second character, so the column is
    // base_column + 1.
    const auto column = base_column + utf8::char_count(text.substr(0, dollar_pos));
    return ParseError{std::move(message), line, column};
}

}  // namespace

// An empty name fails here, so "${}" reports an invalid name with empty quotes.
bool is_valid_param_name(std::string_view name) {
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
    for (const char c : name.substr(1)) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
    }
    return true;
}

std::expected<Spans, ParseError> parse_inline_spans(std::string_view text, std::uint64_t line,
                                                    std::uint64_t base_column) {
    Spans spans;
    std::size_t i = 0;
    while (i < text.size()) {
        // Parameter references. Both opening characters are ASCII, so byte
        // positions stand for character positions until an error needs a column.
        if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '[')) {
            const bool is_text = text[i + 1] == '{';
            const char close = is_text ? '}' : ']';
            // The first closing character ends the name, so "${a{b}" takes "a{b" as the name,
            // which then fails the name check.
            const auto end = text.find(close, i + 2);
            if (end == std::string_view::npos) {
                return std::unexpected(error_at(is_text ? "unclosed parameter ${...}" : "unclosed parameter $[...]",
                                                text, i, line, base_column));
            }
            const auto name = text.substr(i + 2, end - (i + 2));
            if (!is_valid_param_name(name)) {
                std::string message = is_text ? "invalid parameter name '" : "invalid checkbox parameter name '";
                message.append(name);
                message.push_back('\'');
                return std::unexpected(error_at(std::move(message), text, i, line, base_column));
            }
            if (is_text) {
                spans.emplace_back(span::TextParam{std::string(name)});
            } else {
                spans.emplace_back(span::BoolParam{std::string(name)});
            }
            i = end + 1;
            continue;
        }
        bool checked = false;
        if (const auto len = checkbox_at(text, i, checked); len > 0) {
            spans.emplace_back(span::Checkbox{checked});
            i += len;
            continue;
        }
        // A text run up to the next "$" or checkbox form.
        std::size_t j = i + 1;
        // Receives the probed form's checked flag; only the returned length matters in this scan.
        bool unused = false;
        // A plain loop: find_first_of calls memchr once per character.
        while (j < text.size() && !(text[j] == '$' || (text[j] == '[' && checkbox_at(text, j, unused) > 0))) ++j;
        spans.emplace_back(span::Text{std::string(text.substr(i, j - i))});
        i = j;
    }
    return spans;
}

}  // namespace kelvanto
