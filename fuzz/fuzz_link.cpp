// The document-link decoder on any text. A link it decodes must survive encoding and
// decoding again: the same document, without the no-confirm flag, which encoded links
// never carry. The base64url coder must give back what it encoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "template/link.hpp"

namespace {

using kelvanto::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto b64 = kelvanto::base64url_encode(text);
    const auto raw = kelvanto::base64url_decode(b64);
    check(raw.has_value() && *raw == text, "base64url decoding gives back what was encoded", b64);
    (void)kelvanto::is_link_argument(text);
    (void)kelvanto::percent_decode(text);

    const auto link = kelvanto::decode_document_link(text);
    if (!link) {
        (void)kelvanto::to_string(link.error());
        return 0;
    }
    const auto encoded = kelvanto::encode_document_link(link->document);
    check(encoded.has_value(), "a decoded document encodes", encoded ? "" : kelvanto::to_string(encoded.error()));
    const auto again = kelvanto::decode_document_link(*encoded);
    check(again.has_value(), "an encoded link decodes", again ? *encoded : kelvanto::to_string(again.error()));
    check(again->document == link->document, "a document survives encoding and decoding", *encoded);
    check(!again->no_confirm, "an encoded link does not skip the confirmation", *encoded);
    return 0;
}
