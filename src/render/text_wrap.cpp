#include "render/text_wrap.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace kelvanto {
namespace {

bool is_wrap_space(char c) { return c == ' ' || c == '\t'; }

// Calls `on_token(kind, text)` for each maximal run of spaces and tabs or of other
// characters, without building a token list, until it returns false.
template <typename OnToken>
void for_each_token(std::string_view text, OnToken on_token) {
    std::size_t i = 0;
    while (i < text.size()) {
        const bool space = is_wrap_space(text[i]);
        std::size_t j = i + 1;
        while (j < text.size() && is_wrap_space(text[j]) == space) ++j;
        if (!on_token(space ? WrapTokenKind::Space : WrapTokenKind::Word, text.substr(i, j - i))) return;
        i = j;
    }
}

// The running state of one wrapping pass. Lines go to the sink as they are made;
// the current line's buffer is reused, so a pass allocates at most once.
class Wrapper {
public:
    Wrapper(std::size_t first, std::size_t next, const WrappedLineSink& sink)
        : limit_(std::max<std::size_t>(first, 1)), next_(std::max<std::size_t>(next, 1)), sink_(sink) {}

    // Whether the sink asked to stop; nothing is emitted after that.
    bool stopped() const { return stopped_; }

    void add(WrapTokenKind kind, std::string_view text) {
        if (stopped_) return;
        const std::size_t len = utf8::char_count(text);
        if (kind == WrapTokenKind::Word) {
            if (!line_.empty() && line_chars_ + len > limit_) line_break();
            if (line_.empty()) {
                if (len <= limit_) {
                    place(text, len);
                } else {
                    cut(text, len);
                }
            } else {
                place(text, len);
            }
            return;
        }
        if (!line_.empty()) {
            if (line_chars_ + len <= limit_) {
                place(text, len);
                return;
            }
            line_break();  // the run then meets an empty line after a break and is dropped
            return;
        }
        if (dropping_) return;
        // Only at the very start of the text: leading indentation survives when it fits.
        if (len <= limit_) {
            place(text, len);
        } else {
            cut(text, len);
        }
    }

    // Emits the last line; a pass that emitted nothing emits one empty line.
    void finish() {
        if (stopped_) return;
        if (!line_.empty()) emit(line_);
        if (emitted_ == 0) emit({});
    }

private:
    void emit(std::string_view line) {
        if (stopped_) return;
        stopped_ = !sink_(line);
        ++emitted_;
    }

    // Runs placed on one line are adjacent in the text, so the line is normally a
    // view into it; runs from elsewhere (wrap_tokens takes any tokens) are copied.
    void place(std::string_view text, std::size_t len) {
        if (line_.empty()) {
            line_ = text;
        } else if (!owned_line_ && line_.data() + line_.size() == text.data()) {
            line_ = std::string_view(line_.data(), line_.size() + text.size());
        } else {
            if (!owned_line_) owned_.assign(line_);
            owned_line_ = true;
            owned_.append(text);
            line_ = owned_;
        }
        line_chars_ += len;
        dropping_ = false;
    }

    // Emits an over-long run as pieces of limit, then `next_`, characters.
    void cut(std::string_view text, std::size_t len) {
        while (len > 0 && !stopped_) {
            const std::size_t take = std::min(len, limit_);
            const std::size_t bytes = utf8::byte_offset_of_char(text, take);
            emit(text.substr(0, bytes));
            text.remove_prefix(bytes);
            len -= take;
            limit_ = next_;
        }
        dropping_ = true;
        limit_ = next_;
    }

    void line_break() {
        const auto end = line_.find_last_not_of(" \t");
        if (end != std::string_view::npos) emit(line_.substr(0, end + 1));
        line_ = {};
        owned_line_ = false;
        line_chars_ = 0;
        dropping_ = true;
        limit_ = next_;
    }

    std::string_view line_;
    std::string owned_;
    bool owned_line_ = false;
    std::size_t line_chars_ = 0;
    std::size_t limit_;
    std::size_t next_;
    bool dropping_ = false;  // white space met on an empty line is dropped while set
    bool stopped_ = false;
    const WrappedLineSink& sink_;
    std::size_t emitted_ = 0;
};

// Runs of `text` into the wrapper until its sink asks to stop.
void wrap_tokens_of(Wrapper& w, std::string_view text) {
    for_each_token(text, [&w](WrapTokenKind kind, std::string_view run) {
        w.add(kind, run);
        return !w.stopped();
    });
    w.finish();
}

// One piece of text without hard breaks, wrapped with the same first and later
// width; whether the sink wants more.
bool wrap_piece(std::string_view piece, std::size_t first, std::size_t next, const WrappedLineSink& sink) {
    if (piece.empty()) return sink({});
    if (first == 0 && next == 0) return sink(piece);  // no wrapping at all
    Wrapper w(first, next, sink);
    wrap_tokens_of(w, piece);
    return !w.stopped();
}

std::string list_marker(std::uint8_t level) {
    return level == 0 ? std::string("* ") : std::string(2 * std::size_t{level}, ' ') + "- ";
}

}  // namespace

std::vector<WrapToken> tokenize_for_wrap(std::string_view text) {
    std::vector<WrapToken> tokens;
    for_each_token(text, [&tokens](WrapTokenKind kind, std::string_view run) {
        tokens.push_back({kind, run});
        return true;
    });
    return tokens;
}

std::vector<std::string> wrap_tokens(const std::vector<WrapToken>& tokens, std::size_t first, std::size_t next) {
    std::vector<std::string> lines;
    const WrappedLineSink collect = [&lines](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    if (tokens.empty()) return {std::string()};
    if (first == 0 && next == 0) {
        std::string whole;
        for (const auto& t : tokens) whole.append(t.text);
        return {std::move(whole)};
    }
    Wrapper w(first, next, collect);
    for (const auto& t : tokens) w.add(t.kind, t.text);
    w.finish();
    return lines;
}

std::string_view split_at_char_count(std::string_view text, std::size_t n) {
    return text.substr(utf8::byte_offset_of_char(text, n));
}

void for_each_wrapped_line(std::string_view text, std::size_t width, const WrappedLineSink& sink) {
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        const bool more = wrap_piece(
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start), width, width, sink);
        if (!more || lf == std::string_view::npos) break;
        start = lf + 1;
    }
}

void for_each_list_item_line(std::string_view text, std::size_t width, std::uint8_t level,
                             const ListItemLineSink& sink) {
    const std::string marker = list_marker(level);
    const std::string indent(marker.size(), ' ');
    const std::size_t inner = width > marker.size() ? width - marker.size() : 0;
    bool first = true;
    // A line feed inside an item is part of a word, so the whole item is one piece.
    const WrappedLineSink with_prefix = [&](std::string_view line) {
        const bool more = sink(first ? std::string_view(marker) : std::string_view(indent), line);
        first = false;
        return more;
    };
    if (text.empty()) {
        with_prefix({});
    } else if (inner == 0) {
        with_prefix(text);
    } else {
        Wrapper w(inner, inner, with_prefix);
        wrap_tokens_of(w, text);
    }
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    for_each_wrapped_line(text, width, [&lines](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

std::vector<std::string> wrap_list_item(std::string_view text, std::size_t width, std::uint8_t level) {
    std::vector<std::string> lines;
    for_each_list_item_line(text, width, level, [&lines](std::string_view prefix, std::string_view line) {
        std::string full(prefix);
        full.append(line);
        lines.push_back(std::move(full));
        return true;
    });
    return lines;
}

}  // namespace kelvanto
