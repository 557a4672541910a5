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

// The concatenation of the pieces, read by byte position without joining them.
// Reads mostly go forward, so the piece of the last read is kept.
class JoinedText {
public:
    explicit JoinedText(TextPieces pieces) : pieces_(pieces) {
        for (const auto piece : pieces) size_ += piece.size();
    }

    std::size_t size() const { return size_; }

    struct Place {
        std::string_view piece;
        std::size_t start;  // position of the piece's first byte
    };

    // The piece that holds the byte at `pos` (< size).
    Place at(std::size_t pos) {
        while (pos < start_) start_ -= pieces_[--index_].size();
        while (pos >= start_ + pieces_[index_].size()) start_ += pieces_[index_++].size();
        return {pieces_[index_], start_};
    }

    // Bytes of the character at `pos`, as utf8::decode_at reads the joined text.
    std::size_t char_length(std::size_t pos) {
        const Place p = at(pos);
        const std::size_t off = pos - p.start;
        if (static_cast<unsigned char>(p.piece[off]) < 0x80) return 1;
        if (p.piece.size() - off >= 4) return utf8::decode_at(p.piece, off).length;
        char bytes[4];
        std::size_t n = 0;
        for (; n < 4 && pos + n < size_; ++n) bytes[n] = byte(pos + n);
        return utf8::decode_at(std::string_view(bytes, n), 0).length;
    }

    // [begin, end) as one text: a view into its piece, or a copy in `scratch`
    // when it crosses into the next.
    std::string_view view(std::size_t begin, std::size_t end, std::string& scratch) {
        if (begin == end) return {};
        const Place p = at(begin);
        const std::size_t off = begin - p.start;
        if (end - begin <= p.piece.size() - off) return p.piece.substr(off, end - begin);
        scratch.clear();
        for (std::size_t pos = begin; pos < end;) {
            const Place q = at(pos);
            const std::string_view part = q.piece.substr(pos - q.start, end - pos);
            scratch.append(part);
            pos += part.size();
        }
        return scratch;
    }

private:
    char byte(std::size_t pos) {
        const Place p = at(pos);
        return p.piece[pos - p.start];
    }

    TextPieces pieces_;
    std::size_t size_ = 0;
    std::size_t index_ = 0;
    std::size_t start_ = 0;
};

// The running state of one wrapping pass over a joined text. Lines go to the
// sink as they are made. The runs on one line are adjacent in the text, so the
// line is a range of it, handed out as a view (a copy only where it crosses
// pieces). A run is measured only as far as a decision needs, a line's worth:
// a word longer than a line is cut piece by piece, and once the sink stops,
// nothing more is read.
class Wrapper {
public:
    // With `hard_breaks`, a line feed ends a piece that is wrapped on its own;
    // without, it belongs to a word.
    Wrapper(TextPieces pieces, bool hard_breaks, std::size_t first, std::size_t next, const WrappedLineSink& sink)
        : text_(pieces),
          hard_breaks_(hard_breaks),
          first_(std::max<std::size_t>(first, 1)),
          next_(std::max<std::size_t>(next, 1)),
          unwrapped_(first == 0 && next == 0),
          sink_(sink) {}

    // Wraps the whole text; whether the sink wants more.
    bool run() {
        std::size_t pos = 0;
        start_piece();
        while (pos < text_.size() && !stopped_) {
            const Place p = text_.at(pos);
            const char c = p.piece[pos - p.start];
            if (hard_breaks_ && c == '\n') {
                finish_piece(pos);
                start_piece();
                piece_begin_ = ++pos;
            } else if (unwrapped_) {
                pos = run_end(pos, Kind::Piece);
            } else {
                pos = add(is_wrap_space(c) ? WrapTokenKind::Space : WrapTokenKind::Word, pos);
            }
        }
        finish_piece(pos);
        return !stopped_;
    }

private:
    using Place = JoinedText::Place;
    // What a run is made of: spaces and tabs, a word, or (unwrapped) everything
    // up to a hard break.
    enum class Kind : std::uint8_t { Space, Word, Piece };

    struct Measure {
        std::size_t chars;
        std::size_t end;
    };

    // The characters of the run of `kind` from `pos`, at most `cap` of them, and
    // where they end. Only the first byte of a character is tested: spaces, tabs
    // and line feeds never occur inside one.
    Measure measure(std::size_t pos, Kind kind, std::size_t cap) {
        const bool blanks_in = kind != Kind::Word;
        const bool others_in = kind != Kind::Space;
        std::size_t chars = 0;
        while (chars < cap && pos < text_.size()) {
            const Place p = text_.at(pos);
            std::size_t off = pos - p.start;
            while (chars < cap && off < p.piece.size()) {
                const auto b = static_cast<unsigned char>(p.piece[off]);
                const bool in = is_wrap_space(static_cast<char>(b)) ? blanks_in
                                                                     : others_in && !(hard_breaks_ && b == '\n');
                if (!in) return {chars, p.start + off};
                off += b < 0x80 ? 1 : text_.char_length(p.start + off);
                ++chars;
            }
            pos = p.start + off;
        }
        return {chars, pos};
    }

    std::size_t run_end(std::size_t pos, Kind kind) { return measure(pos, kind, SIZE_MAX).end; }

    // Handles the run of `kind` at `pos`; where the next run begins (or, once the
    // sink has stopped, where the pass stopped).
    std::size_t add(WrapTokenKind kind, std::size_t pos) {
        const Kind k = kind == WrapTokenKind::Word ? Kind::Word : Kind::Space;
        if (line_chars_ > 0) {
            const std::size_t room = limit_ - line_chars_;
            const Measure m = measure(pos, k, room + 1);
            if (m.chars <= room) return place(pos, m, kind);
            line_break();
            // White space then meets an empty line after a break, and is dropped.
            if (kind == WrapTokenKind::Space) return run_end(pos, k);
        } else if (kind == WrapTokenKind::Space && dropping_) {
            return run_end(pos, k);
        }
        // An empty line: a word, or (only at the very start) indentation, that fits it or is cut.
        const Measure m = measure(pos, k, limit_ + 1);
        if (m.chars <= limit_) return place(pos, m, kind);
        return cut(pos, k);
    }

    std::size_t place(std::size_t pos, const Measure& m, WrapTokenKind kind) {
        if (line_chars_ == 0) line_begin_ = pos;
        line_end_ = m.end;
        if (kind == WrapTokenKind::Word) words_end_ = m.end;
        line_chars_ += m.chars;
        dropping_ = false;
        return m.end;
    }

    // Emits an over-long run as pieces of limit, then `next_`, characters.
    std::size_t cut(std::size_t pos, Kind kind) {
        while (!stopped_) {
            const Measure m = measure(pos, kind, limit_);
            if (m.chars == 0) break;
            emit(pos, m.end);
            pos = m.end;
            limit_ = next_;
        }
        dropping_ = true;
        limit_ = next_;
        return pos;
    }

    // Ends the line without its trailing white space; a line of white space alone is dropped.
    void line_break() {
        if (words_end_ > line_begin_) emit(line_begin_, words_end_);
        clear_line();
        dropping_ = true;
        limit_ = next_;
    }

    void clear_line() {
        line_chars_ = 0;
        line_begin_ = line_end_ = words_end_ = 0;
    }

    void start_piece() {
        clear_line();
        limit_ = first_;
        dropping_ = false;
        emitted_ = 0;
    }

    // Emits the last line of a piece that ends at `end`, trailing white space and
    // all; a piece that emitted nothing emits one empty line.
    void finish_piece(std::size_t end) {
        if (unwrapped_) {
            emit(piece_begin_, end);
        } else if (line_chars_ > 0) {
            emit(line_begin_, line_end_);
        }
        if (emitted_ == 0) emit(end, end);
    }

    void emit(std::size_t begin, std::size_t end) {
        if (stopped_) return;
        stopped_ = !sink_(text_.view(begin, end, scratch_));
        ++emitted_;
    }

    JoinedText text_;
    bool hard_breaks_;
    std::size_t first_;
    std::size_t next_;
    bool unwrapped_;
    const WrappedLineSink& sink_;
    std::string scratch_;  // a line that crosses pieces
    std::size_t limit_ = 0;
    std::size_t piece_begin_ = 0;
    std::size_t line_begin_ = 0;
    std::size_t line_end_ = 0;
    std::size_t words_end_ = 0;  // end of the line's last word
    std::size_t line_chars_ = 0;
    bool dropping_ = false;  // white space met on an empty line is dropped while set
    bool stopped_ = false;
    std::size_t emitted_ = 0;  // lines of the current piece
};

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
    std::vector<std::string_view> pieces;
    pieces.reserve(tokens.size());
    for (const auto& t : tokens) pieces.push_back(t.text);
    Wrapper(pieces, false, first, next, collect).run();
    return lines;
}

std::string_view split_at_char_count(std::string_view text, std::size_t n) {
    return text.substr(utf8::byte_offset_of_char(text, n));
}

void for_each_wrapped_line(TextPieces text, std::size_t width, const WrappedLineSink& sink) {
    Wrapper(text, true, width, width, sink).run();
}

void for_each_wrapped_line(std::string_view text, std::size_t width, const WrappedLineSink& sink) {
    for_each_wrapped_line(TextPieces(&text, 1), width, sink);
}

void for_each_list_item_line(TextPieces text, std::size_t width, std::uint8_t level, const ListItemLineSink& sink) {
    const std::string marker = list_marker(level);
    const std::string indent(marker.size(), ' ');
    // No room after the marker: both widths are 0 and the item is one unwrapped line.
    const std::size_t inner = width > marker.size() ? width - marker.size() : 0;
    bool first = true;
    const WrappedLineSink with_prefix = [&](std::string_view line) {
        const bool more = sink(first ? std::string_view(marker) : std::string_view(indent), line);
        first = false;
        return more;
    };
    // A line feed inside an item is part of a word, so the whole item is one piece.
    Wrapper(text, false, inner, inner, with_prefix).run();
}

void for_each_list_item_line(std::string_view text, std::size_t width, std::uint8_t level,
                             const ListItemLineSink& sink) {
    for_each_list_item_line(TextPieces(&text, 1), width, level, sink);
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
