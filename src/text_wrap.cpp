/*
 * Wraps text greedily, counting characters with utf8::char_count rather than bytes.
 * tokenize_for_wrap cuts text into alternating runs of words and of spaces or tabs. wrap_tokens
 * feeds them to a Wrapper with one limit for the first line and another for the rest. wrap_text
 * applies this to each piece between line feeds, and wrap_list_item adds a bullet marker and a
 * hanging indent.
 */
#include "text_wrap.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace kelvanto {
namespace {

bool is_wrap_space(char c) { return c == ' ' || c == '\t'; }

// The running state of one wrap_tokens call.
class Wrapper {
public:
    // Limits below 1 become 1, so cut takes at least one character per piece and always ends.
    Wrapper(std::size_t first, std::size_t next) : limit_(std::max<std::size_t>(first, 1)), next_(std::max<std::size_t>(next, 1)) {}

    void add(const WrapToken& token) {
        const std::size_t len = utf8::char_count(token.text);
        if (token.kind == WrapTokenKind::Word) {
            // A word that does not fit ends the current line; a word longer than a whole line is
            // cut into pieces instead of being placed.
            if (!line_.empty() && line_chars_ + len > limit_) line_break();
            if (line_.empty()) {
                if (len <= limit_) {
                    place(token.text, len);
                } else {
                    cut(token.text, len);
                }
            } else {
                place(token.text, len);
            }
            return;
        }
        if (!line_.empty()) {
            if (line_chars_ + len <= limit_) {
                place(token.text, len);
                return;
            }
            line_break();  // the run then meets an empty line after a break and is dropped
            return;
        }
        // After a break or a cut, white space at the start of a line is dropped until something is
        // placed.
        if (dropping_) return;
        // Only at the very start of the text: leading indentation survives when it fits.
        if (len <= limit_) {
            place(token.text, len);
        } else {
            cut(token.text, len);
        }
    }

    std::vector<std::string> finish() {
        // The last line keeps any white space that fitted at its end; with nothing placed at all,
        // one empty line is returned.
        if (!line_.empty()) lines_.push_back(std::move(line_));
        if (lines_.empty()) lines_.emplace_back();
        return std::move(lines_);
    }

private:
    void place(std::string_view text, std::size_t len) {
        line_.append(text);
        line_chars_ += len;
        dropping_ = false;
    }

    // Emits an over-long run as pieces of limit, then `next_`, characters.
    void cut(std::string_view text, std::size_t len) {
        // Each piece goes straight to lines_, the last one too, so the next token starts a new
        // line: "ABCDEFGHIJ" at limits 4 and 4 gives "ABCD", "EFGH", "IJ".
        while (len > 0) {
            const std::size_t take = std::min(len, limit_);
            const std::size_t bytes = utf8::byte_offset_of_char(text, take);
            lines_.emplace_back(text.substr(0, bytes));
            text.remove_prefix(bytes);
            len -= take;
            limit_ = next_;
        }
        dropping_ = true;
        limit_ = next_;
    }

    void line_break() {
        // Trailing white space is removed, and a line of nothing but leading indentation is
        // dropped rather than emitted blank.
        const auto end = line_.find_last_not_of(" \t");
        if (end != std::string::npos) {
            line_.resize(end + 1);
            lines_.push_back(std::move(line_));
        }
        line_.clear();
        line_chars_ = 0;
        dropping_ = true;
        limit_ = next_;
    }

    std::vector<std::string> lines_;
    std::string line_;
    std::size_t line_chars_ = 0;
    std::size_t limit_;
    std::size_t next_;
    bool dropping_ = false;  // white space met on an empty line is dropped while set
};

}  // namespace

std::vector<WrapToken> tokenize_for_wrap(std::string_view text) {
    std::vector<WrapToken> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool space = is_wrap_space(text[i]);
        std::size_t j = i + 1;
        while (j < text.size() && is_wrap_space(text[j]) == space) ++j;
        tokens.push_back({space ? WrapTokenKind::Space : WrapTokenKind::Word, text.substr(i, j - i)});
        i = j;
    }
    return tokens;
}

std::vector<std::string> wrap_tokens(const std::vector<WrapToken>& tokens, std::size_t first, std::size_t next) {
    if (tokens.empty()) return {std::string()};
    // Only when both limits are 0 is nothing wrapped; a single 0 is raised to 1 by Wrapper.
    if (first == 0 && next == 0) {
        std::string whole;
        for (const auto& t : tokens) whole.append(t.text);
        return {std::move(whole)};
    }
    Wrapper w(first, next);
    for (const auto& t : tokens) w.add(t);
    return w.finish();
}

std::string_view split_at_char_count(std::string_view text, std::size_t n) {
    // Returns the part of text after its first n characters.
    return text.substr(utf8::byte_offset_of_char(text, n));
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        const std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // An empty piece, as between two line feeds or after a final one, gives an empty line:
        // "a\n" gives "a" and "".
        if (piece.empty()) {
            lines.emplace_back();
        } else {
            auto wrapped = wrap_tokens(tokenize_for_wrap(piece), width, width);
            lines.insert(lines.end(), std::make_move_iterator(wrapped.begin()), std::make_move_iterator(wrapped.end()));
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::vector<std::string> wrap_list_item(std::string_view text, std::size_t width, std::uint8_t level) {
    std::string marker = level == 0 ? std::string("* ") : std::string(2 * std::size_t{level}, ' ') + "- ";
    const std::string indent(marker.size(), ' ');
    // Example: level 2 gives the marker "    - " of six characters, so width 32 leaves 26 per
    // line; a width not above the marker's size gives 0, and with both limits 0 nothing is
    // wrapped.
    const std::size_t inner = width > marker.size() ? width - marker.size() : 0;
    auto wrapped = wrap_tokens(tokenize_for_wrap(text), inner, inner);
    for (std::size_t i = 0; i < wrapped.size(); ++i) wrapped[i].insert(0, i == 0 ? marker : indent);
    return wrapped;
}

}  // namespace kelvanto
