/*
 * Turns one directive line, text beginning with "@", into a Block or a ParseError. parse_directive
 * trims the line, splits it at Unicode white space, lower-cases the first token as the directive
 * name and passes the remaining tokens to a parser for that directive. For barcodes and QR codes,
 * the data runs from its first token up to the first key=value token, rejoined with single spaces,
 * and every token after it is an attribute. Numbers go through parse_template_number with a
 * maximum for each field, and every error carries the given line with column 1.
 */
#include "template/directives.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanto {

namespace {

// Column is always 1: a directive error points at its line, not at a place within it.
std::unexpected<ParseError> fail(std::string message, std::uint64_t line) {
    return std::unexpected(ParseError{std::move(message), line, 1});
}

// Splits at Unicode white space, skipping empty pieces.
std::vector<std::string_view> split_tokens(std::string_view s) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    // Each step decodes one whole character, so multibyte white space also separates tokens; start
    // is npos while between tokens, so "a  b" gives "a" and "b".
    while (i < s.size()) {
        const auto d = utf8::decode_at(s, i);
        if (utf8::is_white_space(d.ch)) {
            if (start != std::string_view::npos) {
                tokens.push_back(s.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.length;
    }
    if (start != std::string_view::npos) tokens.push_back(s.substr(start));
    return tokens;
}

// Joins tokens[from, to) with one space each, so white space runs in the source collapse: "A   B"
// comes back as "A B".
std::string join(const std::vector<std::string_view>& tokens, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from) out.push_back(' ');
        out.append(tokens[k]);
    }
    return out;
}

struct Attribute {
    std::string key;         // ASCII-lower-cased, for comparing
    std::string_view raw_key;  // as written, for messages
    std::string_view value;
};

// The key is everything before the first '=', so "a=b=c" gives value "b=c"; callers check that '='
// is present before calling.
Attribute split_attribute(std::string_view token) {
    const auto eq = token.find('=');
    const auto raw_key = token.substr(0, eq);
    return Attribute{ascii_lowercase(raw_key), raw_key, token.substr(eq + 1)};
}

// Only the first argument is read. "@feed 3" gives three lines; "@feed 256" fails because the
// maximum is 255.
std::expected<Block, ParseError> parse_feed(const std::vector<std::string_view>& args, std::uint64_t line) {
    if (args.empty()) return fail("@feed requires line count", line);
    const auto n = parse_template_number(args[0], 255);
    if (!n) return fail("@feed count must be 0-255", line);
    return block::Feed{static_cast<std::uint8_t>(*n)};
}

std::expected<Block, ParseError> parse_time(const std::vector<std::string_view>& args, std::uint64_t line,
                                            Align align) {
    // With no argument the time prints in 24-hour form. The format compares case-insensitively, so
    // "12H" works, and messages show it lower-cased.
    block::Time time{align, false};
    if (args.empty()) return time;
    const auto format = ascii_lowercase(args[0]);
    if (format == "12h") {
        time.twelve_hour = true;
    } else if (format != "24h") {
        return fail("unknown @time format '" + format + "' (use 12h or 24h)", line);
    }
    // A second argument is rejected only after the first was accepted, so an unknown format is
    // reported ahead of the count.
    if (args.size() > 1) return fail("@time accepts at most one format argument (12h or 24h)", line);
    return time;
}

std::expected<Block, ParseError> parse_image(const std::vector<std::string_view>& args, std::uint64_t line,
                                             Align align) {
    if (args.empty()) return fail("@image requires a path", line);
    // The path is the first white-space-separated token; any further bare words after it are
    // ignored.
    block::Image image{align, image_width::Natural{}, std::string(args[0])};
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k].find('=') == std::string_view::npos) continue;  // bare words are ignored
        const auto attr = split_attribute(args[k]);
        if (attr.key == "width") {
            // A trailing '%' means percent: up to 255 parses but is clamped to 100, so
            // "width=150%" gives 100 while "width=300%" fails. Otherwise the value is dots, up to
            // 65535.
            if (!attr.value.empty() && attr.value.back() == '%') {
                const auto n = parse_template_number(attr.value.substr(0, attr.value.size() - 1), 255);
                if (!n) return fail("invalid width percent", line);
                image.width = image_width::Percent{static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 100))};
            } else {
                const auto n = parse_template_number(attr.value, 65535);
                if (!n) return fail("invalid width dots", line);
                image.width = image_width::Dots{static_cast<std::uint16_t>(*n)};
            }
        } else if (attr.key == "align") {
            const auto a = parse_align_value(attr.value, line);
            if (!a) return std::unexpected(a.error());
            image.align = *a;
        } else {
            return fail("unknown image attribute " + std::string(attr.raw_key), line);
        }
    }
    return image;
}

std::expected<Block, ParseError> parse_barcode(const std::vector<std::string_view>& args, std::uint64_t line,
                                               Align align) {
    // Two arguments are the minimum, symbology and data; with a leading RASTER a third is needed,
    // checked below.
    if (args.size() < 2) return fail("@barcode requires symbology and data (or RASTER symbology data)", line);
    block::Barcode barcode;
    barcode.align = align;
    std::size_t index = 0;
    if (ascii_iequals(args[0], "raster")) {
        if (args.size() == 2) return fail("@barcode RASTER requires symbology and data", line);
        barcode.raster = true;
        index = 1;
    }
    const auto symbology = parse_symbology(args[index]);
    if (!symbology) return fail("unknown barcode symbology " + std::string(args[index]), line);
    barcode.symbology = *symbology;
    // Code 93 and Code 11 are raster only, so without RASTER they are refused and the message
    // names the RASTER form.
    if (!barcode.raster && symbology_is_raster_only(*symbology)) {
        const auto name = std::string(symbology_display_name(*symbology));
        return fail(name + " has no native ESC/POS support; use RASTER " + name, line);
    }
    auto split = split_directive_args(args, index + 1, line, "@barcode");
    if (!split) return std::unexpected(split.error());
    barcode.data = std::move(split->data);
    for (const auto token : split->attributes) {
        // Every token after the first attribute is treated as an attribute, so a stray word there
        // is an error, not more data.
        if (token.find('=') == std::string_view::npos) {
            return fail("unexpected barcode token '" + std::string(token) + "' (attributes use key=value)", line);
        }
        const auto attr = split_attribute(token);
        if (attr.key == "height") {
            const auto n = parse_template_number(attr.value, 255);
            if (!n) return fail("invalid barcode height", line);
            barcode.height = static_cast<std::uint8_t>(*n);
        } else if (attr.key == "align") {
            const auto a = parse_align_value(attr.value, line);
            if (!a) return std::unexpected(a.error());
            barcode.align = *a;
        } else if (attr.key == "show_text") {
            // Only the exact value "true" turns the text on; "TRUE", "1" or anything else leaves
            // it off.
            barcode.show_text = attr.value == "true";
        } else {
            return fail("unknown barcode attribute " + std::string(attr.raw_key), line);
        }
    }
    return barcode;
}

std::expected<Block, ParseError> parse_qr(const std::vector<std::string_view>& args, std::uint64_t line,
                                          Align align) {
    if (args.empty()) return fail("@qr requires data", line);
    block::Qr qr;
    qr.align = align;
    std::size_t index = 0;
    if (ascii_iequals(args[0], "raster")) {
        if (args.size() == 1) return fail("@qr RASTER requires data", line);
        qr.raster = true;
        index = 1;
    }
    // QR data begins right after RASTER when it is given, otherwise at the first argument.
    auto split = split_directive_args(args, index, line, "@qr");
    if (!split) return std::unexpected(split.error());
    qr.data = std::move(split->data);
    for (const auto token : split->attributes) {
        if (token.find('=') == std::string_view::npos) {
            return fail("unexpected qr token '" + std::string(token) + "' (attributes use key=value)", line);
        }
        const auto attr = split_attribute(token);
        // size and scale are the same setting. Up to 255 parses and is clamped to 1-16, so size=0
        // gives 1 and size=20 gives 16.
        if (attr.key == "size" || attr.key == "scale") {
            const auto n = parse_template_number(attr.value, 255);
            if (!n) return fail(attr.key == "size" ? "invalid qr size" : "invalid qr scale", line);
            qr.size = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*n, 1, 16));
        } else if (attr.key == "version") {
            // Parsing up to 255 lets a value such as 41 get the range message instead of a parse
            // message.
            const auto n = parse_template_number(attr.value, 255);
            if (!n) return fail("invalid qr version", line);
            if (*n < 1 || *n > 40) return fail("qr version must be 1-40", line);
            qr.version = static_cast<std::uint8_t>(*n);
        } else if (attr.key == "ecc") {
            const auto ecc = parse_ecc_level(attr.value);
            if (!ecc) return fail("qr ecc must be L, M, Q, or H", line);
            qr.ecc = *ecc;
        } else if (attr.key == "align") {
            const auto a = parse_align_value(attr.value, line);
            if (!a) return std::unexpected(a.error());
            qr.align = *a;
        } else {
            return fail("unknown qr attribute " + std::string(attr.raw_key), line);
        }
    }
    return qr;
}

}  // namespace

// Accepts one optional '+' and then ASCII digits only; empty text or a lone "+" fails. The check
// after each digit stops as soon as the value passes max: with max 255, "256" fails at its third
// digit, while "0007" gives 7.
std::optional<std::uint64_t> parse_template_number(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;  // also stops before the accumulator could overflow
    }
    return value;
}

bool is_attribute_token(std::string_view token) {
    const auto eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    return std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::expected<DirectiveArgs, ParseError> split_directive_args(const std::vector<std::string_view>& tokens,
                                                              std::size_t start, std::uint64_t line,
                                                              std::string_view word) {
    // The data is the longest run of non-attribute tokens from start: tokens "A", "B", "height=9",
    // "C" give data "A B" and attributes "height=9", "C".
    if (start >= tokens.size()) return fail(std::string(word) + " requires data", line);
    if (is_attribute_token(tokens[start])) {
        return fail(std::string(word) + " data cannot start with an attribute", line);
    }
    std::size_t end = start + 1;
    while (end < tokens.size() && !is_attribute_token(tokens[end])) ++end;
    return DirectiveArgs{join(tokens, start, end), {tokens.begin() + static_cast<std::ptrdiff_t>(end), tokens.end()}};
}

std::expected<Align, ParseError> parse_align_value(std::string_view value, std::uint64_t line) {
    // Case-insensitive, and the British "centre" is also accepted.
    const auto v = ascii_lowercase(value);
    if (v == "left") return Align::Left;
    if (v == "center" || v == "centre") return Align::Center;
    if (v == "right") return Align::Right;
    return fail("align must be left, center, or right", line);
}

// A case-insensitive linear search; several spellings map to one symbology, such as UPC-A and
// UPCA, or ITF, I25 and ITF14.
std::optional<Symbology> parse_symbology(std::string_view keyword) {
    struct Entry {
        std::string_view keyword;
        Symbology symbology;
    };
    static constexpr Entry table[] = {
        {"CODE128", Symbology::Code128}, {"EAN13", Symbology::Ean13},  {"EAN8", Symbology::Ean8},
        {"CODE39", Symbology::Code39},   {"CODE93", Symbology::Code93}, {"UPC-A", Symbology::UpcA},
        {"UPCA", Symbology::UpcA},       {"UPC-E", Symbology::UpcE},   {"UPCE", Symbology::UpcE},
        {"ITF", Symbology::Itf},         {"I25", Symbology::Itf},      {"ITF14", Symbology::Itf},
        {"CODABAR", Symbology::Codabar}, {"CODE11", Symbology::Code11},
    };
    for (const auto& e : table) {
        if (ascii_iequals(keyword, e.keyword)) return e.symbology;
    }
    return std::nullopt;
}

std::optional<QrEcc> parse_ecc_level(std::string_view text) {
    // The level must be exactly one letter, in either case.
    if (text.size() != 1) return std::nullopt;
    switch (ascii_lower(text[0])) {
        case 'l': return QrEcc::L;
        case 'm': return QrEcc::M;
        case 'q': return QrEcc::Q;
        case 'h': return QrEcc::H;
        default: return std::nullopt;
    }
}

std::expected<Block, ParseError> parse_directive(std::string_view part, std::uint64_t line, Align align) {
    const auto trimmed = utf8::trim(part);
    // White space after '@' is allowed: "@ feed 2" still finds "feed", because the token split
    // skips it.
    if (trimmed.empty() || trimmed[0] != '@') return fail("expected directive", line);
    auto tokens = split_tokens(trimmed.substr(1));
    // An "@" with nothing after it gives an empty name and ends in the unknown-directive error.
    const auto name = tokens.empty() ? std::string() : ascii_lowercase(tokens[0]);
    const std::vector<std::string_view> args(tokens.empty() ? tokens.end() : tokens.begin() + 1, tokens.end());
    if (name == "feed") return parse_feed(args, line);
    // @cut ignores any arguments.
    if (name == "cut") return block::Cut{};
    if (name == "date") {
        block::Date date{align, std::nullopt};
        // The @date pattern is kept as its arguments joined with single spaces; with no arguments
        // it stays empty.
        if (!args.empty()) date.pattern = join(args, 0, args.size());
        return date;
    }
    if (name == "time") return parse_time(args, line, align);
    if (name == "image") return parse_image(args, line, align);
    if (name == "barcode") return parse_barcode(args, line, align);
    if (name == "qr") return parse_qr(args, line, align);
    return fail("unknown directive @" + name, line);
}

}  // namespace kelvanto
