#pragma once
// UTF-8 helpers shared by the template language and the layout code.
// Text is std::string holding UTF-8. Bytes that are not valid UTF-8 never
// crash anything: each invalid byte reads as one U+FFFD character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::utf8 {

inline constexpr char32_t replacement_char = 0xFFFD;

// One decoded character and the number of bytes it took (at least 1).
struct Decoded {
    char32_t ch;
    std::size_t length;
};

// Decodes the character that starts at byte `pos` (pos < s.size()).
// An invalid or truncated sequence yields U+FFFD with length 1.
Decoded decode_at(std::string_view s, std::size_t pos);

// Number of characters (an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// Byte offset of the character with index `n`, or s.size() when the text has n characters or fewer.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// `index` clamped to the length of the text and, when it falls inside a
// character, moved back to that character's first byte.
std::size_t char_boundary_at_or_before(std::string_view s, std::size_t index);

// Index of the character that starts at or contains byte `index` (the number of
// characters before it); an index at or past the end gives char_count(s).
std::size_t char_index_of_byte(std::string_view s, std::size_t index);

// Unicode White_Space.
bool is_white_space(char32_t c);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// Appends the UTF-8 encoding of `c`.
void append(std::string& out, char32_t c);

// The first place where a text stops being valid UTF-8: the byte index where the
// bad sequence starts and its length in bytes, 0 when the text ends inside it.
struct Fault {
    std::size_t index;
    std::size_t length;
};
std::optional<Fault> find_invalid(std::string_view s);

// The text made valid, for showing names (file names are bytes) and system texts
// where only valid UTF-8 may go: each invalid sequence (the longest start of a
// sequence that could still have been valid, else one byte) becomes one U+FFFD.
std::string to_valid(std::string_view bytes);

}  // namespace kelvanto::utf8
