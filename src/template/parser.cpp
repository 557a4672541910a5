/*
 * Turns template text into a block list. parse_template strips "<!--" comments only when one
 * occurs, then Parser takes lines one at a time from LineSource. A leading alignment marker
 * changes the running alignment, and the rest of the line is cut at inline markers into parts. Two
 * or more ordinary parts make one AlignedRow; otherwise each part becomes a heading, rule,
 * directive, bullet list or paragraph, and lists and paragraphs pull in following lines until
 * ends_block. The first error stops parsing, and after the last line check_parameter_kinds rejects
 * names used both as text and as checkbox.
 */
#include "template/parser.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "template/directives.hpp"
#include "template/inline_spans.hpp"
#include "template/params.hpp"

namespace kelvanto {

namespace {

struct Marker {
    std::string_view text;
    Align align;
};
constexpr Marker markers[] = {
    {":left:", Align::Left},
    {":center:", Align::Center},
    {":centre:", Align::Center},
    {":right:", Align::Right},
};

// compare clips its count at the end of s, so a marker cut short by the end of the text does not
// match; pos must not exceed s.size(), which holds for both callers.
const Marker* marker_at(std::string_view s, std::size_t pos) {
    for (const auto& m : markers) {
        if (s.compare(pos, m.text.size(), m.text) == 0) return &m;
    }
    return nullptr;
}

bool starts_with_dash_space(std::string_view s) { return s.size() >= 2 && s[0] == '-' && s[1] == ' '; }

// A line part that cannot join an aligned row.
bool is_special(std::string_view part) {
    // The '#' test looks at the first byte without trimming, as handle_part does; the rule,
    // directive and "- " tests ignore leading white space.
    if (!part.empty() && part[0] == '#') return true;
    if (utf8::trim(part) == "---") return true;
    const auto lead = utf8::trim_start(part);
    return (!lead.empty() && lead[0] == '@') || starts_with_dash_space(lead);
}

// Cuts a line at its alignment markers into `parts` (cleared first).
void split_into(std::string_view text, Align current, std::vector<LinePart>& parts) {
    // Example with current Left: "Item :right: 4.50" gives {Left, "Item"} and {Right, "4.50"}; a
    // colon that starts no marker, as in "12:30", stays in the text.
    parts.clear();
    auto add = [&parts](std::string_view piece, Align a) {
        const auto t = utf8::trim_end(piece);
        if (!utf8::is_blank(t)) parts.push_back(LinePart{a, t});
    };
    Align running = current;
    std::string_view rest = text;
    while (true) {
        // The earliest marker is the first colon at which one begins: one linear pass.
        const Marker* found = nullptr;
        std::size_t at = 0;
        while ((at = rest.find(':', at)) != std::string_view::npos) {
            if ((found = marker_at(rest, at))) break;
            ++at;
        }
        if (!found) break;
        add(rest.substr(0, at), running);
        running = found->align;
        rest = utf8::trim_start(rest.substr(at + found->text.size()));
    }
    add(rest, running);
}

class LineSource {
public:
    // Lines are views into `text`, which must outlive the source. A "\r" is removed only before a
    // "\n"; a final "\n" adds no empty line, and an empty text gives no lines.
    explicit LineSource(std::string_view text) {
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            const bool last = end == std::string_view::npos;
            if (last) end = text.size();
            auto line = text.substr(start, end - start);
            if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }
    bool has_next() const { return next_ < lines_.size(); }
    std::string_view peek() const { return lines_[next_]; }
    std::string_view take() { return lines_[next_++]; }
    std::uint64_t taken() const { return next_; }  // the number of the last line taken

private:
    std::vector<std::string_view> lines_;
    std::size_t next_ = 0;
};

// Whether the next unread line ends a list or paragraph without being looked at further.
bool ends_block(std::string_view line) {
    // Bullet lines are not covered here: a list continues only on "- " lines and a paragraph stops
    // at them, each caller testing that itself. line[0] is safe because a non-blank line is not
    // empty.
    if (utf8::is_blank(line)) return true;
    if (line[0] == '#') return true;
    if (utf8::trim(line) == "---") return true;
    const auto lead = utf8::trim_start(line);
    if (!lead.empty() && lead[0] == '@') return true;
    return parse_alignment_marker(line).has_value();
}

class Parser {
public:
    explicit Parser(std::string_view stripped) : lines_(stripped) {}

    // line_ is set to each line's number before it is handled so that errors name it; lists and
    // paragraphs advance it further when they take lines themselves.
    std::expected<Blocks, ParseError> run() {
        while (lines_.has_next()) {
            const auto raw = lines_.take();
            line_ = lines_.taken();
            if (auto err = handle_line(raw)) return std::unexpected(std::move(*err));
        }
        if (auto err = check_parameter_kinds(result_)) return std::unexpected(std::move(*err));
        return std::move(result_);
    }

private:
    std::optional<ParseError> handle_line(std::string_view raw) {
        auto text = utf8::trim_end(raw);
        // A line holding only a marker changes the alignment for the lines after it and adds no
        // block.
        if (const auto marker = parse_alignment_marker(text)) {
            current_ = marker->align;
            if (marker->rest.empty()) return std::nullopt;
            text = marker->rest;
        }
        // Each blank line adds its own one-line Feed, so three blank lines give three Feeds.
        if (utf8::is_blank(text)) {
            result_.emplace_back(block::Feed{1});
            return std::nullopt;
        }
        split_into(text, current_, parts_);
        const auto& parts = parts_;  // parts never re-enter handle_line, so the buffer stays put
        // A text of nothing but markers, such as ":right: :left:", leaves no part and adds no
        // block.
        if (parts.empty()) return std::nullopt;
        // Example: "Total :right: 9.00" becomes one row of Left "Total" and Right "9.00", and
        // since the last part's alignment becomes current, following lines are right-aligned. A
        // heading, rule, directive or bullet part stops a row from forming.
        if (parts.size() >= 2 && std::none_of(parts.begin(), parts.end(),
                                               [](const LinePart& p) { return is_special(p.text); })) {
            block::AlignedRow row;
            row.segments.reserve(parts.size());
            for (const auto& p : parts) {
                auto spans = parse_inline_spans(p.text, line_, 1);
                if (!spans) return spans.error();
                row.segments.push_back(RowSegment{p.align, std::move(*spans)});
            }
            current_ = parts.back().align;
            result_.emplace_back(std::move(row));
            return std::nullopt;
        }
        for (const auto& p : parts) {
            current_ = p.align;
            if (auto err = handle_part(p.text, p.align, parts.size())) return err;
        }
        return std::nullopt;
    }

    std::optional<ParseError> handle_part(std::string_view part, Align align, std::size_t part_count) {
        // The part is not empty because split_into drops blank parts, and lead is not empty for
        // the same reason.
        if (part[0] == '#') return heading(part, align);
        if (utf8::trim(part) == "---") {
            result_.emplace_back(block::Rule{});
            return std::nullopt;
        }
        const auto lead = utf8::trim_start(part);
        if (lead[0] == '@') {
            auto block = parse_directive(part, line_, align);
            if (!block) return block.error();
            result_.push_back(std::move(*block));
            return std::nullopt;
        }
        if (starts_with_dash_space(lead)) return bullet_list(part, align);
        // Only a line with a single part may continue onto following lines; a part of a multi-part
        // line becomes a one-line paragraph.
        if (part_count == 1) return paragraph(part, align);
        auto spans = parse_inline_spans(part, line_, 1);
        if (!spans) return spans.error();
        result_.emplace_back(block::Paragraph{align, std::move(*spans)});
        return std::nullopt;
    }

    std::optional<ParseError> heading(std::string_view part, Align align) {
        // h counts the leading '#' bytes, with npos (all '#') clamped to the size: "## Total"
        // gives a level-2 heading "Total", "###" is refused and "#" alone has empty text.
        const auto h = std::min(part.find_first_not_of('#'), part.size());
        if (h >= 3) return ParseError{"heading must use # or ##", line_, 1};
        const auto text = utf8::trim(part.substr(h));
        if (text.empty()) return ParseError{"heading text is empty", line_, 1};
        auto spans = parse_inline_spans(text, line_, h + 1);
        if (!spans) return spans.error();
        result_.emplace_back(block::Heading{static_cast<std::uint8_t>(h), align, std::move(*spans)});
        return std::nullopt;
    }

    std::optional<ParseError> bullet_list(std::string_view first, Align align) {
        block::BulletList list{align, {}};
        auto item = parse_list_item(first, line_);
        if (!item) return item.error();
        list.items.push_back(std::move(*item));
        // The list goes on while the next line is no block end and, trimmed, starts with "- ";
        // parse_list_item measures indentation on each line's untrimmed start.
        while (lines_.has_next() && !ends_block(lines_.peek()) &&
               starts_with_dash_space(utf8::trim(lines_.peek()))) {
            const auto next = utf8::trim_end(lines_.take());
            line_ = lines_.taken();
            auto more = parse_list_item(next, line_);
            if (!more) return more.error();
            list.items.push_back(std::move(*more));
        }
        result_.emplace_back(std::move(list));
        return std::nullopt;
    }

    std::optional<ParseError> paragraph(std::string_view first, Align align) {
        // joined stays empty while no line follows, so a one-line paragraph is parsed straight
        // from `first` without a copy. Continuation lines keep their leading white space and are
        // joined with "\n".
        std::string joined;
        while (lines_.has_next() && !ends_block(lines_.peek()) &&
               !starts_with_dash_space(utf8::trim(lines_.peek()))) {
            if (joined.empty()) joined.assign(first);
            joined.push_back('\n');
            joined.append(utf8::trim_end(lines_.take()));
            line_ = lines_.taken();
        }
        // line_ is now the number of the paragraph's last line.
        auto spans = parse_inline_spans(joined.empty() ? first : std::string_view(joined), line_, 1);
        if (!spans) return spans.error();
        result_.emplace_back(block::Paragraph{align, std::move(*spans)});
        return std::nullopt;
    }

    LineSource lines_;
    Blocks result_;
    // Reused for every line so that splitting does not allocate per line; handle_line holds a
    // reference to it.
    std::vector<LinePart> parts_;
    // The running alignment, starting Left and carried from line to line.
    Align current_ = Align::Left;
    std::uint64_t line_ = 0;
};

}  // namespace

std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find("<!--", i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        // The search for "-->" starts after "<!--", so "<!-->" does not close itself. Text outside
        // comments is copied byte for byte.
        const auto close = text.find("-->", open + 4);
        if (close == std::string_view::npos) break;  // an unclosed comment runs to the end
        i = close + 3;
    }
    return out;
}

std::optional<LeadingMarker> parse_alignment_marker(std::string_view line) {
    const auto lead = utf8::trim_start(line);
    // Example: "  :center: Title" gives Center and "Title"; ":middle: x" gives none.
    if (lead.empty() || lead[0] != ':') return std::nullopt;
    const auto* m = marker_at(lead, 0);
    if (!m) return std::nullopt;
    return LeadingMarker{m->align, utf8::trim_start(lead.substr(m->text.size()))};
}

std::vector<LinePart> split_at_inline_markers(std::string_view text, Align current) {
    std::vector<LinePart> parts;
    split_into(text, current, parts);
    return parts;
}

std::expected<ListItem, ParseError> parse_list_item(std::string_view text, std::uint64_t line) {
    std::uint64_t indent = 0;
    // Only leading spaces and tabs count: "\t  - x" has indentation 4, so level 2.
    for (const char c : text) {
        if (c == ' ') {
            indent += 1;
        } else if (c == '\t') {
            indent += 2;
        } else {
            break;
        }
    }
    auto item_text = utf8::trim_start(text);
    // The two bytes after the indentation are taken as "- " and dropped without a check; a shorter
    // text simply becomes empty.
    item_text.remove_prefix(std::min<std::size_t>(2, item_text.size()));
    item_text = utf8::trim_end(item_text);
    auto spans = parse_inline_spans(item_text, line, 1);
    if (!spans) return std::unexpected(spans.error());
    return ListItem{std::move(*spans), static_cast<std::uint8_t>(std::min<std::uint64_t>(indent / 2, 255))};
}

std::optional<ParseError> check_parameter_kinds(const Blocks& blocks) {
    // Views into the blocks' own strings; sorted, they compare by bytes.
    std::vector<std::string_view> text_names;
    std::vector<std::string_view> bool_names;
    for_each_parameter_use(blocks, [&](std::string_view name, bool checkbox) {
        (checkbox ? bool_names : text_names).push_back(name);
    });
    // With no name of one kind there can be no clash, so nothing is sorted. Each vector may hold a
    // name many times.
    if (text_names.empty() || bool_names.empty()) return std::nullopt;
    std::sort(text_names.begin(), text_names.end());
    std::sort(bool_names.begin(), bool_names.end());
    for (const auto name : bool_names) {  // ascending, so the first clash is the smallest name
        if (std::binary_search(text_names.begin(), text_names.end(), name)) {
            const std::string n(name);
            return ParseError{"parameter '" + n + "' cannot be both ${" + n + "} (text) and $[" + n + "] (checkbox)",
                              1, 1};
        }
    }
    return std::nullopt;
}

std::expected<Blocks, ParseError> parse_template(std::string_view text) {
    // Lines are views into the text Parser is given; text and stripped both live until run
    // returns.
    if (text.find("<!--") == std::string_view::npos) return Parser(text).run();  // nothing to strip: no copy
    const auto stripped = strip_comments(text);
    return Parser(stripped).run();
}

}  // namespace kelvanto
