#include "base/utf8.hpp"

namespace kelvanto::utf8 {

Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07; min = 0x10000;
    } else {
        return {replacement_char, 1};
    }
    if (pos + need >= s.size()) return {replacement_char, 1};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {replacement_char, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {replacement_char, 1};
    return {cp, need + 1};
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Fast path for ASCII; full decode otherwise so invalid bytes count one each.
        i += b < 0x80 ? 1 : decode_at(s, i).length;
        ++n;
    }
    return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        i += b < 0x80 ? 1 : decode_at(s, i).length;
        --n;
    }
    return i;
}

std::size_t char_boundary_at_or_before(std::string_view s, std::size_t index) {
    if (index >= s.size()) return s.size();
    // A character that spans `index` starts at most three bytes before it, with a
    // lead byte of a valid sequence; such a byte starts a character whatever comes
    // before it, since valid sequences hold continuation bytes after their lead only.
    for (std::size_t back = 1; back <= 3 && back <= index; ++back) {
        if (decode_at(s, index - back).length > back) return index - back;
    }
    return index;
}

std::size_t char_index_of_byte(std::string_view s, std::size_t index) {
    return char_count(s.substr(0, char_boundary_at_or_before(s, index)));
}

bool is_white_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_at(s, i);
        if (!is_white_space(d.ch)) break;
        i += d.length;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Every byte that is not a continuation byte starts a character when the text
        // is decoded forwards, so the last character starts at the nearest such byte.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto d = decode_at(s, start);
        const bool whole = start + d.length == end;
        if (!whole || !is_white_space(d.ch)) break;  // a stray continuation byte reads as U+FFFD
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<Fault> find_invalid(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned lo = 0x80;  // range of the second byte; later bytes are 80..BF
        unsigned hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            width = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            width = 3;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            width = 4;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return Fault{i, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Fault{i, 0};
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string to_valid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (const auto fault = find_invalid(bytes)) {
        out.append(bytes.substr(0, fault->index));
        append(out, replacement_char);
        // Length 0: the text ends inside the sequence.
        bytes.remove_prefix(fault->length == 0 ? bytes.size() : fault->index + fault->length);
    }
    out.append(bytes);
    return out;
}

}  // namespace kelvanto::utf8
