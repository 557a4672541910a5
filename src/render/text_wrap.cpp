#include "render/text_wrap.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"

namespace kelvanto {
namespace {

bool is_wrap_space(char c) { return c == ' ' || c == '\t'; }

// What a byte may be to a run, so that one look-up tells whether a word goes on
// over it.
enum : std::uint8_t { BLANK = 1, LINE_FEED = 2, NOT_ASCII = 4 };
constexpr std::array<std::uint8_t, 256> BYTE_ROLES = [] {
    std::array<std::uint8_t, 256> roles{};
    roles[' '] = roles['\t'] = BLANK;
    roles['\n'] = LINE_FEED;
    for (std::size_t b = 0x80; b < roles.size(); ++b) roles[b] = NOT_ASCII;
    return roles;
}();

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
// Reads mostly go forward, and mostly stay in the piece of the last read.
class JoinedText {
public:
    explicit JoinedText(TextPieces pieces) : pieces_(pieces), current_(pieces.empty() ? std::string_view() : pieces[0]) {
        for (const auto piece : pieces) size_ += piece.size();
    }

    std::size_t size() const { return size_; }

    struct Place {
        std::string_view piece;
        std::size_t start;  // position of the piece's first byte
    };

    // The piece that holds the byte at `pos` (< size).
    Place at(std::size_t pos) {
        // Below start_, the difference wraps around past every size.
        if (pos - start_ < current_.size()) return {current_, start_};
        while (pos < start_) start_ -= pieces_[--index_].size();
        while (pos >= start_ + pieces_[index_].size()) start_ += pieces_[index_++].size();
        current_ = pieces_[index_];
        return {current_, start_};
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
    std::string_view current_;  // pieces_[index_]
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
          word_stops_(BLANK | NOT_ASCII | (hard_breaks ? LINE_FEED : 0)),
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
                pos = piece_end(pos);
            } else if (is_wrap_space(c)) {
                pos = add_blanks(pos);
            } else {
                pos = add_word(pos);
            }
        }
        finish_piece(pos);
        return !stopped_;
    }

private:
    using Place = JoinedText::Place;

    struct Measure {
        std::size_t chars;
        std::size_t end;
    };

    // The characters of the word from `pos`, at most `cap` of them, and where
    // they end. Plain ASCII bytes are passed over in a tight loop; a byte that
    // may end the word or starts a longer character stops it. Blanks and line
    // feeds are never inside a longer character.
    Measure measure_word(std::size_t pos, std::size_t cap) {
        std::size_t chars = 0;
        while (chars < cap && pos < text_.size()) {
            const Place p = text_.at(pos);
            const auto* const first = reinterpret_cast<const unsigned char*>(p.piece.data()) + (pos - p.start);
            // Each plain byte is one character: no more bytes are looked at than characters may be taken.
            const auto* const last = first + std::min(p.piece.size() - (pos - p.start), cap - chars);
            const auto* b = first;
            const std::uint8_t stops = word_stops_;
            while (b != last && (BYTE_ROLES[*b] & stops) == 0) ++b;
            chars += static_cast<std::size_t>(b - first);
            pos += static_cast<std::size_t>(b - first);
            if (b == last) continue;
            if (BYTE_ROLES[*b] != NOT_ASCII) break;  // a blank, or a hard break
            pos += text_.char_length(pos);
            ++chars;
        }
        return {chars, pos};
    }

    // The same for a run of spaces and tabs, one character each.
    Measure measure_blanks(std::size_t pos, std::size_t cap) {
        std::size_t chars = 0;
        while (chars < cap && pos < text_.size()) {
            const Place p = text_.at(pos);
            const std::size_t from = pos - p.start;
            const std::size_t stop = from + std::min(p.piece.size() - from, cap - chars);
            std::size_t off = from;
            while (off < stop && is_wrap_space(p.piece[off])) ++off;
            chars += off - from;
            pos = p.start + off;
            if (off < stop) break;
        }
        return {chars, pos};
    }

    // Where the piece from `pos` ends: at the next hard break, or the end of the text.
    std::size_t piece_end(std::size_t pos) {
        if (!hard_breaks_) return text_.size();
        while (pos < text_.size()) {
            const Place p = text_.at(pos);
            const std::size_t from = pos - p.start;
            const void* lf = std::memchr(p.piece.data() + from, '\n', p.piece.size() - from);
            if (lf != nullptr) return p.start + static_cast<std::size_t>(static_cast<const char*>(lf) - p.piece.data());
            pos = p.start + p.piece.size();
        }
        return pos;
    }

    // Handles the word at `pos`; where the next run begins (or, once the sink
    // has stopped, where the pass stopped).
    std::size_t add_word(std::size_t pos) {
        Measure m{0, pos};
        if (line_chars_ > 0) {
            const std::size_t room = limit_ - line_chars_;
            m = measure_word(pos, room + 1);
            if (m.chars <= room) return place(pos, m, WrapTokenKind::Word);
            line_break();
        }
        // An empty line: the word fits it or is cut. What was measured before
        // the break is measured on from where it stopped.
        if (m.chars <= limit_) {
            const Measure more = measure_word(m.end, limit_ + 1 - m.chars);
            m = {m.chars + more.chars, more.end};
            if (m.chars <= limit_) return place(pos, m, WrapTokenKind::Word);
        }
        return cut(pos, false);
    }

    // Handles the spaces and tabs at `pos`, as add_word does a word.
    std::size_t add_blanks(std::size_t pos) {
        if (line_chars_ > 0) {
            const std::size_t room = limit_ - line_chars_;
            const Measure m = measure_blanks(pos, room + 1);
            if (m.chars <= room) return place(pos, m, WrapTokenKind::Space);
            line_break();
            // White space then meets an empty line after a break, and is dropped.
            return measure_blanks(m.end, SIZE_MAX).end;
        }
        if (dropping_) return measure_blanks(pos, SIZE_MAX).end;
        // Only at the very start: indentation that fits the line, or is cut.
        const Measure m = measure_blanks(pos, limit_ + 1);
        if (m.chars <= limit_) return place(pos, m, WrapTokenKind::Space);
        return cut(pos, true);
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
    std::size_t cut(std::size_t pos, bool blanks) {
        while (!stopped_) {
            const Measure m = blanks ? measure_blanks(pos, limit_) : measure_word(pos, limit_);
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
    std::uint8_t word_stops_;  // the byte roles that stop the plain bytes of a word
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
