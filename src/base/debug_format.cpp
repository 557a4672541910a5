/*
 * Builds the quoted, escaped debug form of a text by walking it one decoded UTF-8 character at a
 * time, and wraps that form after a case name for error debug forms.
 */
#include "base/debug_format.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace kelvanto {

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        const char32_t c = d.ch;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    utf8::append(out, c);  // an invalid byte shows as U+FFFD
                }
        }
        i += d.length;
    }
    out.push_back('"');
    return out;
}

std::string debug_case(std::string_view case_name, std::string_view text) {
    std::string out(case_name);
    out.push_back('(');
    out += debug_quote(text);
    out.push_back(')');
    return out;
}

}  // namespace kelvanto
