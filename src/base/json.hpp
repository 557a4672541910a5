#pragma once
// JSON as kelvanto stores its small records (the .pos document, the settings file):
// a reader that walks bytes in memory value by value for a record whose shape the
// caller knows, stopping at the first fault with its message, line and column; and
// the writers of strings and 32-bit floats that every written form shares.
//
// Reading rules, the same for every record: JSON white space is space, tab, line
// feed and carriage return; strings must hold valid UTF-8 once unescaped (lone
// surrogate escapes are faults); numbers follow JSON's grammar; objects and arrays
// nest at most 128 deep, so hostile input cannot exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto {

// Why some bytes are not the record: the reader's message and the line and column
// (from 1, columns in bytes) where it stopped.
struct JsonError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    bool operator==(const JsonError&) const = default;
};

// "{message} at line {line} column {column}".
std::string to_string(const JsonError& e);

// Error("{message}", line: {line}, column: {column}), the message quoted and escaped.
std::string debug_string(const JsonError& e);

// One member of a record: its exact key (ASCII case matters) and whether the object
// form must hold it.
struct JsonMember {
    std::string_view key;
    bool required = true;
};

// How many values the array form of a record holds.
enum class JsonArrayForm {
    AllMembers,      // exactly one value per member, in member order
    LeadingMembers,  // the first members in order; the others keep what they held
};

// A cursor over one JSON text. Each read_* function reads one value at the cursor
// (white space before it skipped) and returns false at the first fault, which
// error() then describes; after a fault the reader is not used again.
class JsonReader {
public:
    explicit JsonReader(std::string_view bytes) : s_(bytes) {}

    // An integer from 0 to 4294967295; fractions, exponents, negative numbers and
    // other types are faults.
    bool read_u32(std::uint32_t& out);
    // Any number, to the nearest 32-bit float: beyond the float range it becomes
    // infinity, beyond the double range it is a fault.
    bool read_f32(float& out);
    bool read_string(std::string& out);
    // An array of strings.
    bool read_string_list(std::vector<std::string>& out);
    // null reads as none; anything else must be what `read` accepts.
    template <class T>
    bool read_optional(std::optional<T>& out, bool (JsonReader::*read)(T&));

    // A record as an object (members matched by exact key in any order, a member
    // given twice a fault, other keys skipped with their values, required members
    // checked at the end) or as an array of its members' values by position.
    // `read_member(i)` reads the value of member i. `name` appears in messages.
    bool read_record(std::string_view name, std::span<const JsonMember> members, JsonArrayForm array_form,
                     const std::function<bool(std::size_t member)>& read_member);

    // Only white space may follow the value that was read.
    bool finish();

    // The first fault; only meaningful after a read returned false.
    const JsonError& error() const { return *err_; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::optional<JsonError> err_;

    struct Number;
    JsonError error_at(std::size_t index, std::string message) const;
    JsonError here(std::string message) const;
    JsonError ahead(std::string message) const;
    bool fail(JsonError e);
    int peek() const;
    int skip_ws();
    bool value_start(int& c);
    bool parse_ident(std::string_view rest);
    bool scan_number(std::string_view& text, bool& integer);
    bool read_number(Number& n);
    bool read_hex4(std::uint32_t& value);
    bool read_unicode_escape(std::string& out);
    bool read_escape(std::string& out);
    bool read_string_rest(std::string& out);
    bool describe_value(std::string& what);
    bool invalid_type(std::string_view expected);
    bool enter();
    bool next_entry(bool& first, char close, const char* comma_or_end, const char* eof);
    bool read_colon();
    bool read_object(std::span<const JsonMember> members, const std::function<bool(std::size_t)>& read_member);
    bool read_array(const std::string& expecting, std::size_t count, JsonArrayForm form,
                    const std::function<bool(std::size_t)>& read_member);
    bool skip_value();
    bool skip_array_entries();
    bool skip_object_entries();
    bool peek_null();
};

template <class T>
bool JsonReader::read_optional(std::optional<T>& out, bool (JsonReader::*read)(T&)) {
    if (peek_null()) {
        out.reset();
        return parse_ident("null");
    }
    T value{};
    if (!(this->*read)(value)) return false;
    out = std::move(value);
    return true;
}

// A text as a JSON string: in double quotes; a quote and a backslash escaped with a
// backslash; \b \f \n \r \t; other characters below U+0020 as \u00xx in lower case;
// everything else unchanged.
std::string json_quote(std::string_view text);

// A page width (a 32-bit float; the document's and the settings' are written alike)
// as JSON: the shortest text that reads back as the same float, ".0" added to whole
// numbers (80 is "80.0"). Infinity (what a number beyond the float
// range reads as) is written 1e39 or -1e39, which reads as it again; NaN, which no
// JSON text can hold, as null.
std::string format_page_width(float value);

}  // namespace kelvanto
