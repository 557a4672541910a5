/*
 * Converts between a .pos document and a single-line link, and decodes such links from
 * command-line text. Encoding serializes the document to compact JSON, compresses it with zlib's
 * raw DEFLATE at the highest level, writes the bytes as unpadded base64url and prepends a fixed
 * prefix. Decoding runs the other way: it checks the scheme and action, splits the query on "&",
 * and percent-decodes the keys and the d and v values. It then base64url-decodes, inflates under a
 * size cap, deserializes and checks the version, wrapping each stage's fault text in one LinkError
 * case.
 */
#include "template/link.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanto {
namespace {

// Every encoded link starts with this, which the decoder reads as the scheme, the action "print",
// v=1 and then the d key.
constexpr std::string_view kLinkPrefix = "kelvanto://print?v=1&d=";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Folding case makes "%2f" and "%2F" decode alike; any other character gives -1, which the
    // caller reports.
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// ---- base64url (the alphabet and the four fault texts are fixed, so it is written here) ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet: a symbol's index in it, or -1 for any other byte, including "=" and
// the standard base64 symbols "+" and "/".
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Gives e.g. "Invalid symbol 43, offset 7.", with the byte written as a decimal number.
std::string symbol_fault(const char* what, unsigned char byte, std::size_t offset) {
    return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// ---- raw DEFLATE ----

// zlib counts in 32-bit units; longer input is fed in pieces.
void feed(z_stream& zs, std::string_view in, std::size_t& fed) {
    // Hands zlib the next slice only once it has used up the last one. Each slice holds at most
    // UINT_MAX bytes, because avail_in is an unsigned int. `fed` counts the bytes handed over so
    // far, so fed == in.size() means all input is given.
    if (zs.avail_in != 0 || fed == in.size()) return;
    const std::size_t n = std::min<std::size_t>(in.size() - fed, UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    zs.avail_in = static_cast<uInt>(n);
    fed += n;
}

std::expected<std::string, std::string> deflate_raw(std::string_view in) {
    z_stream zs{};
    // Window bits of -15 select raw DEFLATE, with no zlib header or checksum; 8 is zlib's default
    // memory level.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("cannot start the compressor"));
    std::string out;
    std::size_t fed = 0;
    char buf[16384];
    int rc = Z_OK;
    do {
        feed(zs, in, fed);
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // Z_FINISH is asked for only once all input has been handed over; until then Z_NO_FLUSH
        // lets zlib hold data back. Each pass drains at most 16384 bytes of output.
        rc = deflate(&zs, fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&zs);
    // Any ending other than Z_STREAM_END is a failure; zlib's own message is used when it set one.
    if (rc != Z_STREAM_END) return std::unexpected(std::string(zs.msg ? zs.msg : "compression failed"));
    return out;
}

// Inflates to the end of the stream or of the input, whichever comes first: a stream
// that stops early gives what it holds so far; bytes after its end are ignored.
std::expected<std::string, std::string> inflate_raw(std::string_view in, std::size_t limit) {
    z_stream zs{};
    // -15 again selects raw DEFLATE, matching deflate_raw.
    if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(std::string("cannot start the inflater"));
    std::string out;
    std::size_t fed = 0;
    char buf[16384];
    std::optional<std::string> fault;
    for (;;) {
        feed(zs, in, fed);
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = sizeof buf - zs.avail_out;
        // Checked before appending, and out never grows past limit, so limit - out.size() cannot
        // wrap. Example: with 10 bytes to spare, a pass producing 11 bytes fails and none of them
        // are kept.
        if (produced > limit - out.size()) {
            fault = "decompressed document exceeds " + std::to_string(limit) + " bytes";
            break;
        }
        out.append(buf, produced);
        // Input after the stream's end is left unread in zs, which is how trailing bytes are
        // ignored.
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) {
            fault = "out of memory";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            fault = "corrupt deflate stream";
            break;
        }
        // Output space left over with all input used: nothing more can come.
        if (zs.avail_in == 0 && fed == in.size() && zs.avail_out != 0) break;
    }
    inflateEnd(&zs);
    if (fault) return std::unexpected(std::move(*fault));
    return out;
}

// The std::visit visitor behind to_string: one overload per LinkError case, each wrapping the
// stored detail in the text users see.
struct Message {
    std::string operator()(const link_error::NotALink&) const { return "not a kelvanto:// URL"; }
    std::string operator()(const link_error::UnsupportedUrlVersion& e) const {
        return "unsupported URL version '" + e.version + "' (expected 1)";
    }
    std::string operator()(const link_error::MissingPayload&) const { return "missing document payload (d=)"; }
    std::string operator()(const link_error::InvalidUrl& e) const {
        return "invalid URL / percent-encoding: " + e.text;
    }
    std::string operator()(const link_error::Base64& e) const { return "invalid base64 payload: " + e.text; }
    std::string operator()(const link_error::Decompress& e) const { return "decompression failed: " + e.text; }
    std::string operator()(const link_error::Json& e) const { return "invalid .pos JSON: " + e.text; }
    std::string operator()(const link_error::UnsupportedPosVersion& e) const {
        return "unsupported .pos version " + std::to_string(e.version);
    }
};

// Trimmed and lowercased, only an empty value, "1", "on", "yes" or "true" reads as true. So a bare
// "noconfirm" or "noconfirm=" turns it on, while "noconfirm=0" turns it off. Because the value is
// raw, "%31" is not decoded and reads as false.
bool noconfirm_value(std::string_view raw) {
    std::string v(utf8::trim(raw));
    std::transform(v.begin(), v.end(), v.begin(), ascii_lower);
    return v.empty() || v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

std::string to_string(const LinkError& e) { return std::visit(Message{}, e); }

bool is_link_argument(std::string_view text) {
    constexpr std::string_view scheme = "kelvanto:";
    // Leading white space is trimmed, so "  KELVANTO:x" qualifies; nothing after the colon is
    // checked here.
    const std::string_view t = utf8::trim(text);
    return ascii_istarts_with(t, scheme);
}

namespace {

// percent_decode with the bare fault text.
std::expected<std::string, std::string> percent_decode_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '%') {
            // A "%" needs two more characters, so a trailing "%4" or "%" fails.
            if (bytes.size() - i < 3) return std::unexpected(std::string("truncated percent-escape"));
            int value = 0;
            for (std::size_t k = 1; k <= 2; ++k) {
                const int h = hex_digit(bytes[i + k]);
                if (h < 0) {
                    std::string text = "invalid hex digit ";
                    utf8::append(text, static_cast<unsigned char>(bytes[i + k]));  // the byte as a code point
                    return std::unexpected(std::move(text));
                }
                value = value * 16 + h;
            }
            // Escapes may produce any byte, including 0; UTF-8 validity is checked only once, over
            // the whole result.
            out += static_cast<char>(value);
            i += 2;
        } else {
            // A literal "+" means a space, so a real plus must be written "%2B".
            out += c == '+' ? ' ' : c;
        }
    }
    if (const auto fault = utf8::find_invalid(out)) {
        const std::string at = std::to_string(fault->index);
        // A zero length marks a sequence cut off by the end of the text; otherwise both the bad
        // sequence's length and its start index are reported.
        return std::unexpected(fault->length == 0 ? "incomplete utf-8 byte sequence from index " + at
                                                  : "invalid utf-8 sequence of " + std::to_string(fault->length) +
                                                        " bytes from index " + at);
    }
    return out;
}

}  // namespace

std::expected<std::string, LinkError> percent_decode(std::string_view bytes) {
    auto text = percent_decode_text(bytes);
    if (!text) return std::unexpected(link_error::InvalidUrl{std::move(text.error())});
    return std::move(*text);
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Four symbols per three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7 symbols.
    out.reserve((bytes.size() * 4 + 2) / 3);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        // Three bytes form a 24-bit value, which is read as four 6-bit alphabet indexes, highest
        // first.
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;  // 0, 1 or 2 bytes: 0, 2 or 3 symbols
    if (rest > 0) {
        const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        // A one-byte tail gives two symbols and a two-byte tail gives three; the missing low bits
        // are zero and no "=" is added. Example: the single byte 0xFF gives v = 0xFF0000, indexes
        // 63 and 48, so the output is "_w".
        for (std::size_t k = 0; k <= rest; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 63];
    }
    return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // Any trailing "=" ends in an error; counting them only decides which text is reported.
    const std::size_t pad = text.size() - end;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Symbols are checked before length, so "A*" reports the bad symbol rather than the
        // length.
        if (symbol_value(c) < 0) return std::unexpected(symbol_fault("Invalid symbol", c, i));
    }
    const std::size_t tail = end % 4;  // symbols in the last group
    // "=" is padding only as one or two of them after two or three symbols of a group;
    // elsewhere it is a symbol outside the alphabet.
    if (pad > 0 && !(pad <= 2 && (tail == 2 || tail == 3)))
        return std::unexpected(symbol_fault("Invalid symbol", '=', end));
    // A lone symbol in the last group holds only 6 bits, less than a byte; for example, 5 symbols
    // fail with "Invalid input length: 5".
    if (tail == 1) return std::unexpected("Invalid input length: " + std::to_string(end));
    if (pad > 0) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(end * 3 / 4);
    const auto sym = [&](std::size_t i) { return static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i]))); };
    std::size_t i = 0;
    for (; i + 4 <= end; i += 4) {
        const std::uint32_t v = sym(i) << 18 | sym(i + 1) << 12 | sym(i + 2) << 6 | sym(i + 3);
        out += static_cast<char>(v >> 16);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
    }
    if (tail > 0) {
        const std::uint32_t v = sym(i) << 18 | sym(i + 1) << 12 | (tail == 3 ? sym(i + 2) << 6 : 0);
        // The last symbol's bits beyond the last whole byte must be zero.
        const std::uint32_t unused = tail == 2 ? (v & 0xFFFF) : (v & 0xFF);
        if (unused != 0) return std::unexpected(symbol_fault("Invalid last symbol", static_cast<unsigned char>(text[end - 1]), end - 1));
        out += static_cast<char>(v >> 16);
        if (tail == 3) out += static_cast<char>(v >> 8);
    }
    return out;
}

std::expected<DocumentLink, LinkError> decode_document_link(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    // The text starts with "kelvanto:" once trimmed, so the first colon is the scheme's own.
    const std::size_t colon = trimmed.find(':');
    if (!is_link_argument(trimmed) || colon == std::string_view::npos)
        return std::unexpected(link_error::NotALink{});
    std::string_view rest = trimmed.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);

    const std::size_t question = rest.find('?');
    // Without "?", npos takes the whole rest as the path and the query stays empty, which later
    // fails as a missing payload.
    std::string_view path = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // Slashes are stripped first, so "", "/", "print/" and "/PRINT/" are all accepted.
    if (!path.empty() && !ascii_iequals(path, "print"))
        return std::unexpected(link_error::InvalidUrl{"unknown action '" + std::string(path) + "' (expected print)"});

    bool no_confirm = false;
    std::optional<std::string> payload;
    std::optional<std::string> version;
    // Capping amp at query.size() with `start <= query.size()` lets the last piece be read, after
    // which start passes the end. Empty pieces from "&&" or a trailing "&" are skipped. A later d
    // or v overwrites an earlier one. Unknown keys are ignored, but a bad escape in any key still
    // fails.
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        auto key = percent_decode_text(piece.substr(0, eq));
        if (!key) return std::unexpected(link_error::InvalidUrl{std::move(key.error())});
        if (*key == "noconfirm") {
            no_confirm = noconfirm_value(raw_value);  // the raw value, not percent-decoded
        } else if (*key == "d" || *key == "v") {
            auto value = percent_decode_text(raw_value);
            if (!value) return std::unexpected(link_error::InvalidUrl{std::move(value.error())});
            (*key == "d" ? payload : version) = std::move(*value);
        }
    }
    // v may be absent, but when present its decoded text must be exactly "1"; "01" or " 1" fail.
    if (version && *version != "1") return std::unexpected(link_error::UnsupportedUrlVersion{*version});
    if (!payload) return std::unexpected(link_error::MissingPayload{});

    // Trimming happens after percent-decoding, so white space around the payload, even written as
    // escapes, is ignored.
    auto compressed = base64url_decode(utf8::trim(*payload));
    if (!compressed) return std::unexpected(link_error::Base64{std::move(compressed.error())});
    // The cap bounds memory whatever the payload size, and it is checked before each chunk is
    // kept.
    auto json = inflate_raw(*compressed, kMaxInflatedDocumentBytes);
    if (!json) return std::unexpected(link_error::Decompress{std::move(json.error())});
    auto doc = PosFile::deserialize(*json);
    if (!doc) return std::unexpected(link_error::Json{to_string(doc.error())});
    // Deserialization may accept any version number; only 1 passes here.
    if (doc->version != 1) return std::unexpected(link_error::UnsupportedPosVersion{doc->version});
    return DocumentLink{std::move(*doc), no_confirm};
}

std::expected<std::string, LinkError> encode_document_link(const PosFile& doc) {
    auto compressed = deflate_raw(to_compact_json(doc));
    // A compressor failure is reported as the Decompress case, the only error this function
    // returns.
    if (!compressed) return std::unexpected(link_error::Decompress{std::move(compressed.error())});
    return std::string(kLinkPrefix) + base64url_encode(*compressed);
}

}  // namespace kelvanto
