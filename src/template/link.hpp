#pragma once
// Document links: a whole .pos document in one line of text,
//   kelvanto://print?v=1&d=PAYLOAD
// where PAYLOAD is the document's compact JSON, raw DEFLATE compressed and base64url
// encoded without padding. The decoder also accepts "kelvanto:" in any case, without
// "//", with an empty action or "print" in any case wrapped in slashes, without `v`,
// and with a `noconfirm` query key.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "template/document.hpp"

namespace kelvanto {

// A link arrives from any web page; inflating stops beyond this many bytes (a receipt
// document is a few kilobytes) so a small payload cannot expand to gigabytes.
inline constexpr std::size_t kMaxInflatedDocumentBytes = 16u * 1024u * 1024u;

struct DocumentLink {
    PosFile document;
    bool no_confirm = false;  // the link asks to print once without asking
    bool operator==(const DocumentLink&) const = default;
};

namespace link_error {
struct NotALink {
    bool operator==(const NotALink&) const = default;
};
struct UnsupportedUrlVersion {  // the decoded `v` text
    std::string version;
    bool operator==(const UnsupportedUrlVersion&) const = default;
};
struct MissingPayload {
    bool operator==(const MissingPayload&) const = default;
};
struct InvalidUrl {
    std::string text;
    bool operator==(const InvalidUrl&) const = default;
};
struct Base64 {  // the base64 decoder's text
    std::string text;
    bool operator==(const Base64&) const = default;
};
struct Decompress {  // the inflater's (or compressor's) text
    std::string text;
    bool operator==(const Decompress&) const = default;
};
struct Json {  // the JSON error's display text
    std::string text;
    bool operator==(const Json&) const = default;
};
struct UnsupportedPosVersion {
    std::uint32_t version = 0;
    bool operator==(const UnsupportedPosVersion&) const = default;
};
}  // namespace link_error

// Case order matters: the index is the case number.
using LinkError = std::variant<link_error::NotALink, link_error::UnsupportedUrlVersion,
                               link_error::MissingPayload, link_error::InvalidUrl, link_error::Base64,
                               link_error::Decompress, link_error::Json, link_error::UnsupportedPosVersion>;

// The message users see, e.g. "missing document payload (d=)".
std::string to_string(const LinkError& e);

// Whether a command-line argument is a document link: with Unicode white space trimmed
// and ASCII case folded it begins "kelvanto:".
bool is_link_argument(std::string_view text);

// Decodes a link into its document and no-confirm flag. Faults are reported in the
// order: scheme, action, query pieces in order (percent-escapes), `v`, missing `d`,
// base64, inflation (a corrupt stream; a stream that stops early is used as far as it
// goes; more than kMaxInflatedDocumentBytes), JSON, the document's version.
std::expected<DocumentLink, LinkError> decode_document_link(std::string_view text);

// "%XX" escapes and "+" as space, the result checked to be UTF-8. Errors are InvalidUrl:
// "truncated percent-escape", "invalid hex digit {}", or the UTF-8 check's text.
std::expected<std::string, LinkError> percent_decode(std::string_view bytes);

// "kelvanto://print?v=1&d=" + the payload (DEFLATE level 9). Fails only if the
// compressor fails (Decompress).
std::expected<std::string, LinkError> encode_document_link(const PosFile& doc);

// Base64url without padding, in both directions. The decoder's texts:
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {symbols}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace kelvanto
