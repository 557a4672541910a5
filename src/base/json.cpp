#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/debug_format.hpp"
#include "base/utf8.hpp"

namespace kelvanto {

// The reader is written by hand: its messages and the line and column where it
// stops are part of the document's interface, and no JSON library gives them.

namespace {

// Containers (the record's own object or array counts as the first) nested deeper
// than this are refused.
constexpr int kMaxNesting = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shortest plain decimal text of a double, ".0" added when it has no fraction.
std::string plain_decimal(double f) {
    char buf[400];  // the largest finite double has 309 integer digits
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// A double as the nearest float. Beyond the float range the conversion is not
// defined by the language, so the IEEE rounding is spelled out: a value that
// rounds past the largest float becomes infinity.
float to_f32(double d) {
    constexpr double overflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    const float sign = d < 0 ? -1.0f : 1.0f;
    if (std::fabs(d) >= overflow) return sign * std::numeric_limits<float>::infinity();
    if (std::fabs(d) > std::numeric_limits<float>::max()) return sign * std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Whether a number text that std::from_chars found out of range is too large (true)
// or too small (false): the sign of its decimal exponent decides.
bool magnitude_overflows(std::string_view text) {
    std::size_t i = text[0] == '-' ? 1 : 0;
    long long lead = 0;  // power of ten of the first nonzero digit, before the exponent
    bool found = false;
    long long int_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!found && text[i] != '0') {
            found = true;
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
                lead = 1 - frac_pos;
            }
        }
    }
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
        for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    return lead + exp > 0;
}

}  // namespace

// A JSON number as the reader met it: an integer that fits 64 bits keeps its exact
// value, everything else is a double.
struct JsonReader::Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
            case Kind::Signed: return "integer `" + std::to_string(i) + "`";
            case Kind::Float: break;
        }
        return "floating point `" + plain_decimal(f) + "`";
    }
};

// ---- positions and errors ----

// Line from 1; column = bytes of that line before `index`, which is the column of
// the last byte read.
JsonError JsonReader::error_at(std::size_t index, std::string message) const {
    const std::string_view before = s_.substr(0, index);
    const auto line = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? index : index - nl - 1;
    return JsonError{std::move(message), line, column};
}

// An error at the last byte read.
JsonError JsonReader::here(std::string message) const { return error_at(pos_, std::move(message)); }

// An error at the byte looked at but not yet read.
JsonError JsonReader::ahead(std::string message) const {
    return error_at(std::min(s_.size(), pos_ + 1), std::move(message));
}

bool JsonReader::fail(JsonError e) {
    err_ = std::move(e);
    return false;
}

int JsonReader::peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

int JsonReader::skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    return peek();
}

// Looks at the start of a value; false with "EOF while parsing a value" at the end.
bool JsonReader::value_start(int& c) {
    c = skip_ws();
    return c != -1 || fail(ahead("EOF while parsing a value"));
}

bool JsonReader::finish() { return skip_ws() == -1 || fail(ahead("trailing characters")); }

// ---- scalars ----

bool JsonReader::parse_ident(std::string_view word) {
    for (const char c : word) {
        if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
        if (s_[pos_++] != c) return fail(here("expected ident"));
    }
    return true;
}

bool JsonReader::peek_null() { return skip_ws() == 'n'; }

// Checks the number syntax at the reader's position and moves past it.
bool JsonReader::scan_number(std::string_view& text, bool& integer) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
    const char first = s_[pos_++];
    if (first == '0') {
        if (is_digit(peek())) return fail(ahead("invalid number"));
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++pos_;
    } else {
        return fail(here("invalid number"));
    }
    integer = true;
    if (peek() == '.') {
        ++pos_;
        integer = false;
        if (!is_digit(peek())) return fail(ahead(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
        while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        integer = false;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
        if (!is_digit(s_[pos_++])) return fail(here("invalid number"));
        while (is_digit(peek())) ++pos_;
    }
    text = s_.substr(start, pos_ - start);
    return true;
}

bool JsonReader::read_number(Number& n) {
    std::string_view text;
    bool integer = false;
    if (!scan_number(text, integer)) return false;
    const char* b = text.data();
    const char* e = text.data() + text.size();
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
    const auto r = std::from_chars(b, e, n.f);
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude_overflows(text)) return fail(here("number out of range"));
        n.f = text[0] == '-' ? -0.0 : 0.0;
    }
    return true;
}

bool JsonReader::read_hex4(std::uint32_t& value) {
    if (s_.size() - pos_ < 4) {
        pos_ = s_.size();
        return fail(here("EOF while parsing a string"));
    }
    value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(s_[pos_ + k]));
        ok = ok && h >= 0;
        value = value * 16 + static_cast<std::uint32_t>(std::max(h, 0));
    }
    pos_ += 4;
    return ok || fail(here("invalid escape"));
}

bool JsonReader::read_unicode_escape(std::string& out) {
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(here("lone trailing surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (const char expected : {'\\', 'u'}) {
            if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
            if (s_[pos_++] != expected) return fail(here("unexpected end of hex escape"));
        }
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(here("lone leading surrogate in hex escape"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
}

bool JsonReader::read_escape(std::string& out) {
    if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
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
        default: return fail(here("invalid escape"));
    }
}

// Reads the rest of a string whose opening quote was read.
bool JsonReader::read_string_rest(std::string& out) {
    out.clear();
    for (;;) {
        if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            if (utf8::find_invalid(out)) return fail(here("invalid unicode code point"));
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (!read_escape(out)) return false;
        } else if (c < 0x20) {
            ++pos_;
            return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
        } else {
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
bool JsonReader::describe_value(std::string& what) {
    const int c = peek();
    if (c == 'n' || c == 't' || c == 'f') {
        what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        return parse_ident(c == 'n' ? "null" : c == 't' ? "true" : "false");
    }
    if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        what = n.describe();
        return true;
    }
    if (c == '"') {
        ++pos_;
        std::string text;
        if (!read_string_rest(text)) return false;
        what = "string " + debug_quote(text);
        return true;
    }
    if (c != '[' && c != '{') return fail(ahead("expected value"));
    what = c == '[' ? "sequence" : "map";  // named without being read
    return true;
}

bool JsonReader::invalid_type(std::string_view expected) {
    std::string what;
    if (!describe_value(what)) return false;
    return fail(here("invalid type: " + what + ", expected " + std::string(expected)));
}

// ---- typed values ----

bool JsonReader::read_u32(std::uint32_t& out) {
    int c = 0;
    if (!value_start(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type("u32");
    Number n;
    if (!read_number(n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > std::numeric_limits<std::uint32_t>::max()) break;
            out = static_cast<std::uint32_t>(n.u);
            return true;
        case Number::Kind::Signed: break;
        case Number::Kind::Float: return fail(here("invalid type: " + n.describe() + ", expected u32"));
    }
    return fail(here("invalid value: " + n.describe() + ", expected u32"));
}

bool JsonReader::read_f32(float& out) {
    int c = 0;
    if (!value_start(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type("f32");
    Number n;
    if (!read_number(n)) return false;
    // Each kind converts straight to float, so an integer is rounded only once.
    switch (n.kind) {
        case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
        case Number::Kind::Signed: out = static_cast<float>(n.i); break;
        case Number::Kind::Float: out = to_f32(n.f); break;
    }
    return true;
}

bool JsonReader::read_string(std::string& out) {
    int c = 0;
    if (!value_start(c)) return false;
    if (c != '"') return invalid_type("a string");
    ++pos_;
    return read_string_rest(out);
}

bool JsonReader::read_string_list(std::vector<std::string>& out) {
    int c = 0;
    if (!value_start(c)) return false;
    if (c != '[') return invalid_type("a sequence");
    if (!enter()) return false;
    out.clear();
    bool first = true;
    while (next_entry(first, ']', "expected `,` or `]`", "EOF while parsing a list")) {
        if (!read_string(out.emplace_back())) return false;
    }
    if (err_) return false;
    ++pos_;  // the closing bracket
    --depth_;
    return true;
}

// ---- records ----

bool JsonReader::read_record(std::string_view name, std::span<const JsonMember> members, JsonArrayForm array_form,
                             const std::function<bool(std::size_t)>& read_member) {
    const std::string expecting = "struct " + std::string(name);
    int c = 0;
    if (!value_start(c)) return false;
    if (c != '{' && c != '[') return invalid_type(expecting);
    if (!enter()) return false;
    const bool ok = c == '{' ? read_object(members, read_member)
                             : read_array(expecting, members.size(), array_form, read_member);
    --depth_;
    return ok;
}

bool JsonReader::enter() {
    if (++depth_ > kMaxNesting) return fail(ahead("recursion limit exceeded"));
    ++pos_;
    return true;
}

// Moves to the next entry of an object or array after its opening bracket or an
// entry; false at the closing bracket (not read) or on an error.
bool JsonReader::next_entry(bool& first, char close, const char* comma_or_end, const char* eof) {
    int c = skip_ws();
    if (c == close) return false;
    if (c == ',' && !first) {
        ++pos_;
        c = skip_ws();
    } else if (c == -1) {
        return fail(ahead(eof));
    } else if (!first) {
        return fail(ahead(comma_or_end));
    }
    first = false;
    if (c == close) return fail(ahead("trailing comma"));
    if (c == -1) return fail(ahead("EOF while parsing a value"));
    return true;
}

bool JsonReader::read_colon() {
    const int c = skip_ws();
    if (c == ':') {
        ++pos_;
        return true;
    }
    return fail(ahead(c == -1 ? "EOF while parsing an object" : "expected `:`"));
}

bool JsonReader::read_object(std::span<const JsonMember> members, const std::function<bool(std::size_t)>& read_member) {
    std::vector<bool> seen(members.size());
    bool first = true;
    std::string key;
    while (next_entry(first, '}', "expected `,` or `}`", "EOF while parsing an object")) {
        if (peek() != '"') return fail(ahead("key must be a string"));
        ++pos_;
        if (!read_string_rest(key)) return false;
        const auto it = std::find_if(members.begin(), members.end(), [&](const JsonMember& m) { return m.key == key; });
        const auto index = static_cast<std::size_t>(it - members.begin());
        if (index < members.size() && seen[index]) {
            if (skip_ws() == '}') ++pos_;
            return fail(here("duplicate field `" + key + "`"));
        }
        if (!read_colon()) return false;
        if (index < members.size()) {
            seen[index] = true;
            if (!read_member(index)) return false;
        } else if (!skip_value()) {
            return false;
        }
    }
    if (err_) return false;
    ++pos_;  // the closing brace
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].required && !seen[i]) return fail(here("missing field `" + std::string(members[i].key) + "`"));
    return true;
}

bool JsonReader::read_array(const std::string& expecting, std::size_t count, JsonArrayForm form,
                            const std::function<bool(std::size_t)>& read_member) {
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (!next_entry(first, ']', "expected `,` or `]`", "EOF while parsing a list")) {
            if (err_) return false;
            ++pos_;
            if (form == JsonArrayForm::LeadingMembers) return true;
            return fail(here("invalid length " + std::to_string(i) + ", expected " + expecting + " with " +
                             std::to_string(count) + " elements"));
        }
        if (!read_member(i)) return false;
    }
    int c = skip_ws();
    if (c == ']') {
        ++pos_;
        return true;
    }
    if (c == -1) return fail(ahead("EOF while parsing a list"));
    if (c == ',') {
        ++pos_;
        if (skip_ws() == ']') return fail(ahead("trailing comma"));
    }
    return fail(ahead("trailing characters"));
}

// ---- values of keys that are not members ----

bool JsonReader::skip_value() {
    int c = 0;
    if (!value_start(c)) return false;
    std::string text;
    switch (c) {
        case 'n': return parse_ident("null");
        case 't': return parse_ident("true");
        case 'f': return parse_ident("false");
        case '"': ++pos_; return read_string_rest(text);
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
        return scan_number(number, integer);
    }
    return fail(ahead("expected value"));
}

bool JsonReader::skip_array_entries() {
    bool first = true;
    while (next_entry(first, ']', "expected `,` or `]`", "EOF while parsing a list"))
        if (!skip_value()) return false;
    if (err_) return false;
    ++pos_;
    return true;
}

bool JsonReader::skip_object_entries() {
    bool first = true;
    std::string key;
    while (next_entry(first, '}', "expected `,` or `}`", "EOF while parsing an object")) {
        if (peek() != '"') return fail(ahead("key must be a string"));
        ++pos_;
        if (!read_string_rest(key) || !read_colon() || !skip_value()) return false;
    }
    if (err_) return false;
    ++pos_;
    return true;
}

// ---- errors as users see them ----

std::string to_string(const JsonError& e) {
    return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string debug_string(const JsonError& e) {
    return "Error(" + debug_quote(e.message) + ", line: " + std::to_string(e.line) +
           ", column: " + std::to_string(e.column) + ")";
}

// ---- writing ----

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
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
    return out;
}

std::string format_page_width(float value) {
    // Infinity has no JSON form; a number beyond the float range reads back as it,
    // so a width that overflowed on reading is written to a text that reads the same.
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
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace kelvanto
