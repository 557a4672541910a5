/*
 * Reads and writes the .pos document format. A hand-written JSON reader turns bytes into a PosFile
 * and stops at the error it meets, reporting its message, line and column; the writers produce
 * pretty or compact JSON text. Reader keeps one cursor, a nesting depth and the stored error; its
 * reading methods return false only after fail has stored an error in err_, except next_entry,
 * whose false can also mean the closing bracket, and callers pass that false upward unchanged.
 * load_pos_file reads the whole file, drops a UTF-8 byte order mark, deserializes, then refuses
 * any version other than 1.
 */
#include "document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "debug_format.hpp"
#include "utf8.hpp"

namespace kelvanto {
namespace {

// The reader is written by hand for this one schema: its messages and the line and
// column where it stops are part of the interface, and no JSON library gives them.

// Containers (the document's own object or array counts as the first) nested deeper
// than this are refused, so hostile files cannot exhaust the stack.
constexpr int kMaxNesting = 128;

// Takes an int so that peek's end marker, -1, is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for any byte that is not a hex digit; read_hex4 relies on that.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON number as the reader met it: an integer that fits 64 bits keeps its exact
// value, everything else is a double.
struct Number {
    // read_number sets only the field that matches kind; the others keep 0.
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Shortest plain decimal text of a double, ".0" added when it has no fraction.
std::string plain_decimal(double f) {
    char buf[400];  // the largest finite double has 309 integer digits
    // Fixed format never gives an exponent; without a precision, to_chars writes the fewest digits
    // that read back as the same double.
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    // For example, 1e20 becomes "100000000000000000000", to which ".0" is added.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Gives the value's name as used in type and value errors, such as integer `5`.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    // For example, a -0 read as Float is named "floating point `-0.0`".
    return "floating point `" + plain_decimal(n.f) + "`";
}

// A double as the nearest float. Beyond the float range the conversion is not
// defined by the language, so the IEEE rounding is spelled out: a value that
// rounds past the largest float becomes infinity.
float to_f32(double d) {
    constexpr double overflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    const float sign = d < 0 ? -1.0f : 1.0f;
    // At or beyond the halfway point, round-to-nearest-even goes up to 2^128, which a float cannot
    // hold, so the result is infinity.
    if (std::fabs(d) >= overflow) return sign * std::numeric_limits<float>::infinity();
    // Between FLT_MAX and the halfway point the nearest float is FLT_MAX itself.
    if (std::fabs(d) > std::numeric_limits<float>::max()) return sign * std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Whether a number text that std::from_chars found out of range is too large (true)
// or too small (false): the sign of its decimal exponent decides.
bool magnitude_overflows(std::string_view text) {
    // A minus sign is skipped; scan_number has already checked the rest of the syntax.
    std::size_t i = text[0] == '-' ? 1 : 0;
    long long lead = 0;  // power of ten of the first nonzero digit, before the exponent
    bool found = false;
    long long int_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!found && text[i] != '0') {
            found = true;
            // Set to minus the digits before it; adding all integer digits later leaves the count
            // of integer digits from the first nonzero one.
            lead = -int_digits;
        }
        ++int_digits;
    }
    if (found) lead += int_digits;
    if (i < text.size() && text[i] == '.') {
        long long frac_pos = 0;
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            ++frac_pos;
            if (!found && text[i] != '0') {
                found = true;
                // A first nonzero digit at fraction position k means the value is 0.d times 10 to
                // the power 1 - k.
                lead = 1 - frac_pos;
            }
        }
    }
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        // A byte always follows the e, since scan_number requires a digit there.
        if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
        // Clamped at one billion so that a huge exponent cannot overflow long long; only the sign
        // of the sum is used.
        for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    // For example, "123e400" gives 3 + 400 > 0, so it overflows; "0.00123e-400" gives -2 - 400, an
    // underflow.
    return lead + exp > 0;
}

// PosFile::deserialize builds one Reader for one document() call; its position, depth and error
// are never reset.
class Reader {
public:
    // Only a view is kept, so the bytes must outlive the reader.
    explicit Reader(std::string_view bytes) : s_(bytes) {}

    std::expected<PosFile, JsonError> document() {
        PosFile doc;
        // All three members are required, in object or array form.
        const bool ok = read_struct<3>("PosFile", {"version", "metadata", "body"}, {true, true, true},
                                       [&](std::size_t member) {
                                           switch (member) {
                                               case 0: return read_u32(doc.version);
                                               case 1: return read_metadata(doc.metadata);
                                               default: return read_string_value(doc.body);
                                           }
                                       });
        // Whenever ok is false, err_ holds the error that stopped reading.
        if (!ok) return std::unexpected(std::move(*err_));
        // Only white space may follow the document; for example, "{...} x" fails at the x.
        if (skip_ws() != -1) return std::unexpected(peek_error("trailing characters"));
        return doc;
    }

private:
    std::string_view s_;
    // Index of the next byte not yet read.
    std::size_t pos_ = 0;
    // Containers currently open; enter raises it and read_struct and skip_value lower it again.
    int depth_ = 0;
    // The error that stopped reading, set by fail.
    std::optional<JsonError> err_;

    // ---- positions and errors ----

    // Line from 1; column = bytes of that line before `index`, which is the column of
    // the last byte read.
    JsonError error_at(std::size_t index, std::string message) const {
        const std::string_view before = s_.substr(0, index);
        const auto line = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        const std::size_t nl = before.rfind('\n');
        const std::size_t column = nl == std::string_view::npos ? index : index - nl - 1;
        return JsonError{std::move(message), line, column};
    }
    // An error at the last byte read.
    JsonError error(std::string message) const { return error_at(pos_, std::move(message)); }
    // An error at the byte looked at but not yet read.
    JsonError peek_error(std::string message) const {
        // One past pos_, so the column counts the byte looked at; clamped at the end of input.
        return error_at(std::min(s_.size(), pos_ + 1), std::move(message));
    }
    // Returns false so callers can write `return fail(...)`.
    bool fail(JsonError e) {
        err_ = std::move(e);
        return false;
    }

    // Bytes are read as unsigned so that 0xFF is not mistaken for the end marker -1.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

    // Skips only JSON white space (space, tab, line feed, carriage return) and gives the next byte
    // without reading it.
    int skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
        return peek();
    }

    // ---- scalars ----

    bool parse_ident(std::string_view rest) {
        // Matches the rest of null, true or false after their first letter, one byte at a time, so
        // the error column is the byte that differs.
        for (const char c : rest) {
            if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
            if (s_[pos_++] != c) return fail(error("expected ident"));
        }
        return true;
    }

    // Checks the number syntax at the reader's position and moves past it.
    bool scan_number(std::string_view& text, bool& integer) {
        // Follows the JSON grammar: an optional minus, no leading zeros, and at least one digit
        // after a point and after an exponent mark. Only the syntax is checked, not the range.
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
        const char first = s_[pos_++];
        if (first == '0') {
            // For example, "01" fails at the 1 with "invalid number".
            if (is_digit(peek())) return fail(peek_error("invalid number"));
        } else if (first >= '1' && first <= '9') {
            while (is_digit(peek())) ++pos_;
        } else {
            // For example, "-x" or "-." fails here, at the byte after the minus.
            return fail(error("invalid number"));
        }
        // Stays true only when neither a fraction nor an exponent follows.
        integer = true;
        if (peek() == '.') {
            ++pos_;
            integer = false;
            if (!is_digit(peek()))
                return fail(peek_error(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            integer = false;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
            // An exponent needs a digit: "1e" at the end of input is an EOF error, and "1e+x" is
            // an invalid number.
            if (!is_digit(s_[pos_++])) return fail(error("invalid number"));
            while (is_digit(peek())) ++pos_;
        }
        // A view into s_, valid while the reader's bytes are.
        text = s_.substr(start, pos_ - start);
        return true;
    }

    bool read_number(Number& n) {
        std::string_view text;
        bool integer = false;
        if (!scan_number(text, integer)) return false;
        const char* b = text.data();
        const char* e = text.data() + text.size();
        // Non-negative integers are tried as uint64; from_chars fails above 18446744073709551615,
        // and the text then falls through to double.
        if (integer && text[0] != '-') {
            if (std::from_chars(b, e, n.u).ec == std::errc{}) {
                n.kind = Number::Kind::Unsigned;
                return true;
            }
        } else if (integer && text.find_first_not_of("-0") != std::string_view::npos) {
            if (std::from_chars(b, e, n.i).ec == std::errc{}) {
                n.kind = Number::Kind::Signed;
                return true;
            }
        }
        // Fractions, exponents, -0 and integers beyond 64 bits.
        n.kind = Number::Kind::Float;
        // std::from_chars leaves n.f unchanged when out of range, hence the explicit zero below.
        const auto r = std::from_chars(b, e, n.f);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow is an error; underflow becomes a zero with the text's sign, so "1e-400"
            // reads as 0.0 and "-1e-400" as -0.0.
            if (magnitude_overflows(text)) return fail(error("number out of range"));
            n.f = text[0] == '-' ? -0.0 : 0.0;
        }
        return true;
    }

    bool read_hex4(std::uint32_t& value) {
        // With fewer than four bytes left, the position moves to the end so the error points at
        // the end of input.
        if (s_.size() - pos_ < 4) {
            pos_ = s_.size();
            return fail(error("EOF while parsing a string"));
        }
        value = 0;
        bool ok = true;
        // All four bytes are looked at before any error, so "invalid escape" points at the fourth;
        // value is then meaningless and unused.
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(s_[pos_ + k]));
            ok = ok && h >= 0;
            value = value * 16 + static_cast<std::uint32_t>(std::max(h, 0));
        }
        pos_ += 4;
        return ok || fail(error("invalid escape"));
    }

    bool read_unicode_escape(std::string& out) {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate may only follow a high one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone trailing surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (pos_ >= s_.size()) return fail(error("EOF while parsing a string"));
                if (s_[pos_++] != expected) return fail(error("unexpected end of hex escape"));
            }
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        return true;
    }

    // The backslash has been read; this reads the letter after it.
    bool read_escape(std::string& out) {
        if (pos_ >= s_.size()) return fail(error("EOF while parsing a string"));
        switch (s_[pos_++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return read_unicode_escape(out);
            default: return fail(error("invalid escape"));
        }
    }

    // Reads the rest of a string whose opening quote was read.
    bool read_string(std::string& out) {
        // Cleared first, so a reused buffer such as read_object's key starts empty.
        out.clear();
        for (;;) {
            if (pos_ >= s_.size()) return fail(error("EOF while parsing a string"));
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                // The text is checked once, at the closing quote, so an invalid byte is reported
                // at the quote rather than where it stands.
                if (utf8::find_invalid(out)) return fail(error("invalid unicode code point"));
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!read_escape(out)) return false;
            } else if (c < 0x20) {
                ++pos_;
                return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
            } else {
                // A run of plain bytes is copied in one append.
                const std::size_t start = pos_;
                while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                       static_cast<unsigned char>(s_[pos_]) >= 0x20)
                    ++pos_;
                out.append(s_.substr(start, pos_ - start));
            }
        }
    }

    // ---- values of the wrong type ----

    // Reads the value at the reader's position far enough to name it in a type error.
    bool describe_value(std::string& what) {
        // Reads scalars to their end so that error() points past them, where the type error is
        // reported; containers are named without reading their bracket, so the column is that of
        // the byte before it.
        const int c = peek();
        if (c == 'n' || c == 't' || c == 'f') {
            ++pos_;
            what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            return parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        }
        if (c == '-' || is_digit(c)) {
            Number n;
            if (!read_number(n)) return false;
            what = describe(n);
            return true;
        }
        if (c == '"') {
            ++pos_;
            std::string text;
            if (!read_string(text)) return false;
            what = "string " + debug_quote(text);
            return true;
        }
        // Anything else, such as a stray `}`, is refused as "expected value".
        if (c != '[' && c != '{') return fail(peek_error("expected value"));
        what = c == '[' ? "sequence" : "map";  // named without being read
        return true;
    }

    // A malformed value reports its own syntax error instead of the type error.
    bool invalid_type(std::string_view expected) {
        std::string what;
        if (!describe_value(what)) return false;
        return fail(error("invalid type: " + what + ", expected " + std::string(expected)));
    }

    // ---- typed members ----

    // Looks at the start of a value; false with "EOF while parsing a value" at the end.
    bool value_start(int& c) {
        c = skip_ws();
        return c != -1 || fail(peek_error("EOF while parsing a value"));
    }

    bool read_u32(std::uint32_t& out) {
        int c = 0;
        if (!value_start(c)) return false;
        // For example, a string "1" gives: invalid type: string "1", expected u32.
        if (c != '-' && !is_digit(c)) return invalid_type("u32");
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
            case Number::Kind::Unsigned:
                // Integers above 4294967295 and negative integers are invalid values; a fraction
                // or exponent is an invalid type. For example, -1 gives "invalid value: integer
                // `-1`, expected u32", and 1.0 gives "invalid type: floating point `1.0`, expected
                // u32".
                if (n.u > std::numeric_limits<std::uint32_t>::max()) break;
                out = static_cast<std::uint32_t>(n.u);
                return true;
            case Number::Kind::Signed: break;
            case Number::Kind::Float: return fail(error("invalid type: " + describe(n) + ", expected u32"));
        }
        return fail(error("invalid value: " + describe(n) + ", expected u32"));
    }

    bool read_f32(float& out) {
        int c = 0;
        if (!value_start(c)) return false;
        if (c != '-' && !is_digit(c)) return invalid_type("f32");
        Number n;
        if (!read_number(n)) return false;
        // Each kind converts straight to float, so an integer is rounded only once.
        switch (n.kind) {
            // A 64-bit integer goes straight to float; going through double could round twice.
            case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
            case Number::Kind::Signed: out = static_cast<float>(n.i); break;
            // to_f32 turns values beyond the float range into FLT_MAX or infinity.
            case Number::Kind::Float: out = to_f32(n.f); break;
        }
        return true;
    }

    bool read_string_value(std::string& out) {
        int c = 0;
        if (!value_start(c)) return false;
        // Only a string is accepted, so a number or null is a type error.
        if (c != '"') return invalid_type("a string");
        ++pos_;
        return read_string(out);
    }

    // null reads as none; anything else must be what `read` accepts.
    template <class T, class Read>
    bool read_optional(std::optional<T>& out, Read read) {
        // A leading n is taken as null and must spell it; anything else goes to `read`, so for
        // example "nope" fails with "expected ident".
        if (skip_ws() == 'n') {
            ++pos_;
            out.reset();
            return parse_ident("ull");
        }
        // out changes only when `read` succeeds.
        T value{};
        if (!(this->*read)(value)) return false;
        out = std::move(value);
        return true;
    }

    // Only page_width_mm is required; an optional member whose key is absent leaves m's value as
    // it was.
    bool read_metadata(PosMetadata& m) {
        return read_struct<4>("PosMetadata", {"title", "page_width_mm", "chars_per_line", "codepage"},
                              {false, true, false, false}, [&](std::size_t member) {
                                  switch (member) {
                                      case 0: return read_optional(m.title, &Reader::read_string_value);
                                      case 1: return read_f32(m.page_width_mm);
                                      case 2: return read_optional(m.chars_per_line, &Reader::read_u32);
                                      default: return read_optional(m.codepage, &Reader::read_string_value);
                                  }
                              });
    }

    // ---- structs ----

    // A struct as an object (members by exact key, in any order, other keys skipped) or
    // as an array of all its members in order. `read_member(i)` reads member i's value.
    template <std::size_t N, class ReadMember>
    bool read_struct(std::string_view name, const std::array<std::string_view, N>& members,
                     const std::array<bool, N>& required, ReadMember read_member) {
        // A text such as "struct PosMetadata", used in type and length errors.
        const std::string expecting = "struct " + std::string(name);
        int c = 0;
        if (!value_start(c)) return false;
        if (c != '{' && c != '[') return invalid_type(expecting);
        // enter raises the depth and reads the bracket.
        if (!enter()) return false;
        const bool ok = c == '{' ? read_object<N>(members, required, read_member)
                                 : read_array<N>(expecting, read_member);
        // The depth is lowered whether or not reading succeeded.
        --depth_;
        return ok;
    }

    bool enter() {
        // The depth is checked before the bracket is read, so the error points at the bracket that
        // would open the 129th level.
        if (++depth_ > kMaxNesting) return fail(peek_error("recursion limit exceeded"));
        ++pos_;
        return true;
    }

    // Moves to the next entry of an object or array after its opening bracket or an
    // entry; false at the closing bracket (not read) or on an error.
    bool next_entry(bool& first, char close, const char* comma_or_end, const char* eof) {
        // first is true until one entry has been met; a comma is required before every later
        // entry. A comma before the first entry is not taken here, and the caller meets it as the
        // entry's first byte.
        int c = skip_ws();
        if (c == close) return false;
        if (c == ',' && !first) {
            ++pos_;
            c = skip_ws();
        } else if (c == -1) {
            return fail(peek_error(eof));
        } else if (!first) {
            return fail(peek_error(comma_or_end));
        }
        first = false;
        // For example, "[1,]" fails at the `]`.
        if (c == close) return fail(peek_error("trailing comma"));
        if (c == -1) return fail(peek_error("EOF while parsing a value"));
        return true;
    }

    bool read_colon() {
        const int c = skip_ws();
        if (c == ':') {
            ++pos_;
            return true;
        }
        return fail(peek_error(c == -1 ? "EOF while parsing an object" : "expected `:`"));
    }

    template <std::size_t N, class ReadMember>
    bool read_object(const std::array<std::string_view, N>& members, const std::array<bool, N>& required,
                     ReadMember& read_member) {
        // Marks members already read; an unknown key has index N and is never marked, so unknown
        // keys may repeat.
        std::array<bool, N> seen{};
        bool first = true;
        std::string key;
        while (next_entry(first, '}', "expected `,` or `}`", "EOF while parsing an object")) {
            if (peek() != '"') return fail(peek_error("key must be a string"));
            ++pos_;
            if (!read_string(key)) return false;
            const auto* it = std::find(members.begin(), members.end(), key);
            const auto index = static_cast<std::size_t>(it - members.begin());
            // A repeated member fails before its colon and value are read; the error comes after
            // the key, the white space after it and a `}` if one comes next.
            if (index < N && seen[index]) {
                if (skip_ws() == '}') ++pos_;
                return fail(error("duplicate field `" + key + "`"));
            }
            if (!read_colon()) return false;
            if (index < N) {
                seen[index] = true;
                if (!read_member(index)) return false;
            } else if (!skip_value()) {
                return false;
            }
        }
        // next_entry's false is an error when err_ is set; otherwise it stopped at the closing
        // brace.
        if (err_) return false;
        ++pos_;  // the closing brace
        // Missing required members are checked only after the whole object, in member order, with
        // the error just after the closing brace.
        for (std::size_t i = 0; i < N; ++i)
            if (required[i] && !seen[i]) return fail(error("missing field `" + std::string(members[i]) + "`"));
        return true;
    }

    template <std::size_t N, class ReadMember>
    bool read_array(const std::string& expecting, ReadMember& read_member) {
        bool first = true;
        // The array form needs exactly N entries; for PosFile, two entries give "invalid length 2,
        // expected struct PosFile with 3 elements".
        for (std::size_t i = 0; i < N; ++i) {
            if (!next_entry(first, ']', "expected `,` or `]`", "EOF while parsing a list")) {
                if (err_) return false;
                ++pos_;
                return fail(error("invalid length " + std::to_string(i) + ", expected " + expecting + " with " +
                                  std::to_string(N) + " elements"));
            }
            if (!read_member(i)) return false;
        }
        // After N entries only `]` may come; a further entry is "trailing characters" and a comma
        // followed by `]` is "trailing comma".
        int c = skip_ws();
        if (c == ']') {
            ++pos_;
            return true;
        }
        if (c == -1) return fail(peek_error("EOF while parsing a list"));
        if (c == ',') {
            ++pos_;
            if (skip_ws() == ']') return fail(peek_error("trailing comma"));
        }
        return fail(peek_error("trailing characters"));
    }

    // ---- values of keys that are not members ----

    bool skip_value() {
        // Checks a value's syntax without keeping it, so values of unknown keys must still be
        // well-formed and count toward the nesting limit.
        int c = 0;
        if (!value_start(c)) return false;
        std::string text;
        switch (c) {
            case 'n': ++pos_; return parse_ident("ull");
            case 't': ++pos_; return parse_ident("rue");
            case 'f': ++pos_; return parse_ident("alse");
            case '"': ++pos_; return read_string(text);
            case '[':
            case '{': {
                if (!enter()) return false;
                const bool ok = c == '[' ? skip_array_entries() : skip_object_entries();
                --depth_;
                return ok;
            }
            default: break;
        }
        if (c == '-' || is_digit(c)) {
            std::string_view number;
            bool integer = false;
            // Only the syntax is checked, so a number like 1e999 under an unknown key is accepted.
            return scan_number(number, integer);
        }
        return fail(peek_error("expected value"));
    }

    bool skip_array_entries() {
        bool first = true;
        while (next_entry(first, ']', "expected `,` or `]`", "EOF while parsing a list"))
            if (!skip_value()) return false;
        if (err_) return false;
        // The closing bracket, which next_entry left unread.
        ++pos_;
        return true;
    }

    bool skip_object_entries() {
        bool first = true;
        std::string key;
        while (next_entry(first, '}', "expected `,` or `}`", "EOF while parsing an object")) {
            if (peek() != '"') return fail(peek_error("key must be a string"));
            ++pos_;
            if (!read_string(key) || !read_colon() || !skip_value()) return false;
        }
        if (err_) return false;
        ++pos_;
        return true;
    }
};

// ---- writing ----

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The metadata members that are written, in order, as (key, JSON value text).
std::vector<std::pair<std::string_view, std::string>> metadata_members(const PosMetadata& m) {
    // Absent optional members are left out; page_width_mm is always written.
    std::vector<std::pair<std::string_view, std::string>> members;
    if (m.title) members.emplace_back("title", json_quote(*m.title));
    members.emplace_back("page_width_mm", format_page_width(m.page_width_mm));
    if (m.chars_per_line) members.emplace_back("chars_per_line", std::to_string(*m.chars_per_line));
    if (m.codepage) members.emplace_back("codepage", json_quote(*m.codepage));
    return members;
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            // The error is taken before close, which could otherwise change errno.
            const IoError e = last_os_error();
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::expected<PosFile, JsonError> PosFile::deserialize(std::string_view bytes) {
    return Reader(bytes).document();
}

std::expected<PosFile, PosLoadError> load_pos_file(const std::filesystem::path& path) {
    auto data = read_whole_file(path);
    if (!data) return std::unexpected(pos_load_error::Io{data.error()});
    std::string_view bytes = *data;
    // A leading byte order mark is dropped, so columns on the first line count from after it.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    auto doc = PosFile::deserialize(bytes);
    if (!doc) return std::unexpected(pos_load_error::Json{std::move(doc.error())});
    // The version is checked only after the whole document has parsed, so a syntax error is
    // reported first.
    if (doc->version != 1) return std::unexpected(pos_load_error::UnsupportedVersion{doc->version});
    return std::move(*doc);
}

std::string to_string(const JsonError& e) {
    return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string debug_string(const JsonError& e) {
    return "Error(" + debug_quote(e.message) + ", line: " + std::to_string(e.line) +
           ", column: " + std::to_string(e.column) + ")";
}

std::string debug_string(const PosLoadError& e) {
    if (const auto* io = std::get_if<pos_load_error::Io>(&e)) return "Io(" + debug_string(io->error) + ")";
    if (const auto* json = std::get_if<pos_load_error::Json>(&e)) return "Json(" + debug_string(json->error) + ")";
    return "UnsupportedVersion(" + std::to_string(std::get<pos_load_error::UnsupportedVersion>(e).version) + ")";
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string format_page_width(float value) {
    // Infinity has no JSON form; a number beyond the float range reads back as it,
    // so a width that overflowed on loading saves to a file that loads the same.
    if (std::isinf(value)) return value > 0 ? "1e39" : "-1e39";
    if (std::isnan(value)) return "null";
    const float magnitude = std::fabs(value);
    const char* sign = std::signbit(value) ? "-" : "";
    // Whole numbers that a float holds exactly are written in plain digits.
    if (magnitude <= 16777216.0f && magnitude == std::trunc(magnitude))
        return sign + std::to_string(static_cast<long>(magnitude)) + ".0";
    char buf[64];
    // Both branches give the shortest text that reads back as the same float; the
    // plain form for ordinary sizes, whichever is shorter for extreme ones.
    const auto r = magnitude >= 1e-5f && magnitude < 1e16f
                       ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, r.ptr);
    // The fixed form can give a whole number above 2^24, such as 30000000, which then becomes
    // "30000000.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string to_pretty_json(const PosFile& doc) {
    // Always writes version 1, whatever doc.version holds; to_compact_json writes doc.version.
    std::string out = "{\n  \"version\": 1,\n  \"metadata\": {\n";
    const auto members = metadata_members(doc.metadata);
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += "    ";
        append_json_string(out, members[i].first);
        out += ": " + members[i].second;
        // A comma after every member but the last.
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "  },\n  \"body\": ";
    append_json_string(out, doc.body);
    // The text ends at the brace, with no final line feed.
    out += "\n}";
    return out;
}

std::string to_compact_json(const PosFile& doc) {
    // No white space anywhere; member order matches to_pretty_json.
    std::string out = "{\"version\":" + std::to_string(doc.version) + ",\"metadata\":{";
    const auto members = metadata_members(doc.metadata);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, members[i].first);
        out += ':' + members[i].second;
    }
    out += "},\"body\":";
    append_json_string(out, doc.body);
    out += '}';
    return out;
}

}  // namespace kelvanto
