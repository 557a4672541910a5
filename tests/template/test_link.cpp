#include <gtest/gtest.h>
#include <zlib.h>

#include <iostream>
#include <random>
#include <string>

#include "template/document.hpp"
#include "template/link.hpp"

namespace kelvanto {
namespace {

// Raw DEFLATE made independently of the code under test.
std::string raw_deflate(std::string_view in) {
    z_stream zs{};
    // Window bits of -15 make zlib write a raw DEFLATE stream with no header or checksum, the form
    // the links carry.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Sizing the buffer with deflateBound lets a single Z_FINISH call finish the whole stream; the
    // string is then cut to total_out.
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The title's non-ASCII text and double quotes, and the body's multibyte character and parameter,
// make the JSON escaping part of every comparison.
PosFile sample_document() {
    PosFile doc;
    doc.metadata.title = "Caf\xC3\xA9 \"Nord\"";
    doc.metadata.page_width_mm = 57.5f;
    doc.metadata.chars_per_line = 32;
    doc.metadata.codepage = "CP437";
    doc.body = "# Receipt\n\xE2\x82\xAC ${Total}\n\n@cut";
    return doc;
}

// The payload of a link to `doc`, as the encoder writes it.
std::string payload_of(const PosFile& doc) {
    const auto link = encode_document_link(doc);
    EXPECT_TRUE(link);
    // Strips the fixed prefix the encoder writes, leaving the bare base64url payload.
    return link->substr(std::string_view("kelvanto://print?v=1&d=").size());
}

// Wraps any JSON in the shortest accepted link form, so tests can reach the JSON and .pos version
// checks with text the encoder would never produce.
std::string link_for_json(std::string_view json) { return "kelvanto:?d=" + base64url_encode(raw_deflate(json)); }

// Turns a result into "decoded" or the error's text, so the error tables compare plain strings.
std::string message_of(std::string_view link) {
    const auto decoded = decode_document_link(link);
    return decoded ? "decoded" : to_string(decoded.error());
}

TEST(LinkArgument, SchemeTest) {
    struct Case {
        std::string text;
        bool link;
    };
    // The scheme is matched case-insensitively after trimming white space, Unicode white space
    // included. Anything before it, a missing colon, or a non-ASCII letter in it rejects the
    // argument.
    const Case cases[] = {
        {"  KelVanto:abc ", true},
        {"kelvanto:", true},
        {"kelvanto://print?v=1&d=x", true},
        {"\xE3\x80\x80KELVANTO:x\n", true},  // Unicode white space around it
        {"kelvanto", false},
        {"kelvanto-file.pos", false},
        {"x kelvanto:", false},
        {"", false},
        {"k\xC3\xA9lvanto:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_link_argument(c.text), c.link) << c.text;
}

TEST(LinkEncode, Form) {
    const auto link = encode_document_link(sample_document());
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->starts_with("kelvanto://print?v=1&d="));
    const std::string payload = payload_of(sample_document());
    // Only the URL-safe alphabet appears, and no '=' padding.
    EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The payload is the compact JSON, raw DEFLATE compressed: inflate it independently.
    const auto compressed = base64url_decode(payload);
    ASSERT_TRUE(compressed);
    z_stream zs{};
    // -15 reads raw DEFLATE. 4096 bytes is room enough for this sample's JSON, so one Z_FINISH
    // call reaches the stream end.
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string json(4096, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed->data()));
    zs.avail_in = static_cast<uInt>(compressed->size());
    zs.next_out = reinterpret_cast<Bytef*>(json.data());
    zs.avail_out = static_cast<uInt>(json.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    json.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(json, to_compact_json(sample_document()));
}

TEST(LinkDecode, AcceptedGrammarVariants) {
    const std::string p = payload_of(sample_document());
    struct Case {
        std::string link;
        bool no_confirm;
    };
    // All variants decode to the sample document. The scheme and action are case-insensitive,
    // slashes around "print" are optional, the action may be empty, and empty query pairs are
    // skipped. For noconfirm the key is case-sensitive. Its raw value, before percent-decoding and
    // '+' conversion, is trimmed and then matched case-insensitively against empty, yes, true, 1
    // and on.
    const Case cases[] = {
        {"kelvanto://print?v=1&d=" + p, false},
        {"kelvanto:print?d=" + p, false},
        {"kelvanto:?d=" + p, false},
        {"kelvanto://print/?d=" + p, false},
        {"kelvanto:///PRINT?d=" + p, false},
        {"KELVANTO://Print//?d=" + p, false},
        {"kelvanto://?d=" + p, false},
        {"  kelvanto://print?v=1&d=" + p + " \n", false},
        {"kelvanto://print?&&v=%31&&d=" + p + "&", false},
        {"kelvanto://print?d=%20" + p + "%20", false},        // the payload is trimmed after decoding
        {"kelvanto://print?d=broken&d=" + p, false},          // the last d counts
        {"kelvanto://print?d=" + p + "&x=%zz&other", false},  // other keys are not decoded
        {"kelvanto://print?d=" + p + "&noconfirm", true},
        {"kelvanto://print?d=" + p + "&noconfirm=", true},
        {"kelvanto://print?d=" + p + "&noconfirm=YES", true},
        {"kelvanto://print?d=" + p + "&noconfirm=%20on", false},  // the raw value counts
        {"kelvanto://print?d=" + p + "&noconfirm=+on+", false},
        {"kelvanto://print?d=" + p + "&noconfirm=%20", false},
        {"kelvanto://print?d=" + p + "&noconfirm= True ", true},
        {"kelvanto://print?d=" + p + "&noconfirm=1", true},
        {"kelvanto://print?d=" + p + "&noconfirm=on", true},
        {"kelvanto://print?d=" + p + "&noconfirm=0", false},
        {"kelvanto://print?d=" + p + "&noconfirm=y", false},
        {"kelvanto://print?noconfirm&d=" + p + "&noconfirm=no", false},  // a later noconfirm overrides
        {"kelvanto://print?no%63onfirm&d=" + p, true},                    // keys are percent-decoded
        {"kelvanto://print?d=" + p + "&Noconfirm", false},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_document_link(c.link);
        ASSERT_TRUE(decoded) << c.link << "\n" << to_string(decoded.error());
        EXPECT_EQ(decoded->document, sample_document()) << c.link;
        EXPECT_EQ(decoded->no_confirm, c.no_confirm) << c.link;
    }
}

TEST(LinkDecode, ErrorsInOrder) {
    const std::string p = payload_of(sample_document());
    struct Case {
        std::string link;
        std::string message;
    };
    // The order of checks is: scheme, action, percent-decoding of the query, version, payload
    // presence, base64, inflate, JSON, then .pos version. For example, "print?v=2" with no d
    // reports the version, and "%zz=1&v=2" reports the bad escape first. Keys are case-sensitive,
    // so "V" and "D" count as absent. Every d and v value is decoded, even an overridden one, so
    // "d=%zz&d=..." fails. '+' becomes a space, so "v=+1" reads " 1".
    const Case cases[] = {
        {"https://example.com/?d=" + p, "not a kelvanto:// URL"},
        {"kelvanto:", "missing document payload (d=)"},
        {"kelvanto://print", "missing document payload (d=)"},
        {"kelvanto://print?V=1&D=" + p, "missing document payload (d=)"},
        {"kelvanto://open?d=" + p, "invalid URL / percent-encoding: unknown action 'open' (expected print)"},
        {"kelvanto://print&d=" + p,
         "invalid URL / percent-encoding: unknown action 'print&d=" + p + "' (expected print)"},
        {"kelvanto://%70rint?d=" + p, "invalid URL / percent-encoding: unknown action '%70rint' (expected print)"},
        {"kelvanto://open?%zz", "invalid URL / percent-encoding: unknown action 'open' (expected print)"},
        {"kelvanto://print?v=2&d=" + p, "unsupported URL version '2' (expected 1)"},
        {"kelvanto://print?v=1.0&d=" + p, "unsupported URL version '1.0' (expected 1)"},
        {"kelvanto://print?v=+1&d=" + p, "unsupported URL version ' 1' (expected 1)"},
        {"kelvanto://print?v=&d=" + p, "unsupported URL version '' (expected 1)"},
        {"kelvanto://print?v=2", "unsupported URL version '2' (expected 1)"},  // before the missing payload
        {"kelvanto://print?v=1&v=3&d=" + p, "unsupported URL version '3' (expected 1)"},
        {"kelvanto://print?%zz=1&v=2", "invalid URL / percent-encoding: invalid hex digit z"},
        {"kelvanto://print?d=abc%2", "invalid URL / percent-encoding: truncated percent-escape"},
        {"kelvanto://print?d=%FF", "invalid URL / percent-encoding: invalid utf-8 sequence of 1 bytes from index 0"},
        {"kelvanto://print?v=%C3", "invalid URL / percent-encoding: incomplete utf-8 byte sequence from index 0"},
        {"kelvanto://print?d=%zz&d=" + p, "invalid URL / percent-encoding: invalid hex digit z"},
        {"kelvanto://print?d=", "invalid .pos JSON: EOF while parsing a value at line 1 column 0"},
        {"kelvanto://print?d=%20", "invalid .pos JSON: EOF while parsing a value at line 1 column 0"},
        {"kelvanto://print?d=ab/c", "invalid base64 payload: Invalid symbol 47, offset 2."},
        {"kelvanto://print?d=ab+c", "invalid base64 payload: Invalid symbol 32, offset 2."},
        {"kelvanto://print?d=QQ==", "invalid base64 payload: Invalid padding"},
        {"kelvanto://print?d=QUI=", "invalid base64 payload: Invalid padding"},
        {"kelvanto:?d=_w", "decompression failed: corrupt deflate stream"},
        {link_for_json(R"({"version":2,"metadata":{"page_width_mm":80},"body":""})"), "unsupported .pos version 2"},
        {link_for_json(R"({"version":1,"metadata":{"page_width_mm":null},"body":""})"),
         "invalid .pos JSON: invalid type: null, expected f32 at line 1 column 45"},
        {link_for_json("\xEF\xBB\xBF{}"), "invalid .pos JSON: expected value at line 1 column 1"},
        {link_for_json(R"({"version":2})"), "invalid .pos JSON: missing field `metadata` at line 1 column 13"},
    };
    // A trimmed empty payload passes base64 and inflate as empty input, so the JSON step reports
    // the EOF.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.link), c.message) << c.link;
}

TEST(LinkDecode, Base64Faults) {
    struct Case {
        std::string payload;
        std::string fault;
    };
    // A length of 1 modulo 4 can't form a byte, and padding is never accepted. In "QR", two
    // symbols carry 12 bits; 8 make a byte, and the 4 bits left over from the last symbol must be
    // zero, which fails here. The symbol number in each message is the offending byte's value.
    const Case cases[] = {
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"QR", "Invalid last symbol 82, offset 1."},    // R carries bits beyond the byte
        {"QUJ", "Invalid last symbol 74, offset 2."},
        {"QQ==", "Invalid padding"},
        {"QUI=", "Invalid padding"},
        {"QUI==", "Invalid padding"},
        {"QR==", "Invalid padding"},                    // padding is a fault of the group before its bits
        {"A=", "Invalid symbol 61, offset 1."},         // padding after a single symbol
        {"AAAA=", "Invalid symbol 61, offset 4."},      // padding after a whole group
        {"QQ===", "Invalid symbol 61, offset 2."},      // three padding symbols
        {"A=AA", "Invalid symbol 61, offset 1."},       // "=" inside the payload
        {"AB!C=", "Invalid symbol 33, offset 2."},      // the first fault from the start
        {"AAAAB/==", "Invalid symbol 47, offset 5."},   // the standard alphabet
        {"\xC3\xA9", "Invalid symbol 195, offset 0."},
        {"AA\nAA", "Invalid symbol 10, offset 2."},
    };
    for (const auto& c : cases) {
        const auto decoded = base64url_decode(c.payload);
        ASSERT_FALSE(decoded) << c.payload;
        EXPECT_EQ(decoded.error(), c.fault) << c.payload;
        // The same fault text must reach the user unchanged inside the link error.
        EXPECT_EQ(message_of("kelvanto:?d=" + c.payload), "invalid base64 payload: " + c.fault) << c.payload;
    }
}

TEST(Base64Url, KnownVectorsAndRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64url_encode(bytes), text);
        EXPECT_EQ(base64url_decode(text), bytes);
    }
    // A fixed seed keeps the 500 random byte strings, of 0 to 39 bytes each, the same on every
    // run.
    std::mt19937 rng(5);
    for (int i = 0; i < 500; ++i) {
        std::string bytes(rng() % 40, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        ASSERT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    }
}

TEST(PercentDecode, EscapesAndFaults) {
    struct Case {
        std::string input;
        std::string result;  // the text, or the InvalidUrl text after "! "
    };
    // '+' becomes a space, and hex digits may be either case. Raw non-ASCII bytes pass through
    // unchanged. The decoded bytes must be valid UTF-8, and error indices count decoded bytes: in
    // "ab%ED%A0%80" the bad sequence starts at decoded byte 2.
    const Case cases[] = {
        {"a+b%20c", "a b c"},
        {"%C3%a9%2B", "\xC3\xA9+"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
        {"%", "! truncated percent-escape"},
        {"ab%4", "! truncated percent-escape"},
        {"%4g", "! invalid hex digit g"},
        {"%g4", "! invalid hex digit g"},
        {"%\xC3\xA9", "! invalid hex digit \xC3\x83"},  // the byte C3 shown as U+00C3
        {"%FF", "! invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab%ED%A0%80", "! invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
        {"%E2%82%41", "! invalid utf-8 sequence of 2 bytes from index 0"},
        {"%F0%9F%98%41", "! invalid utf-8 sequence of 3 bytes from index 0"},
        {"x%F0%9F%98", "! incomplete utf-8 byte sequence from index 1"},
        {"\xC3", "! incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const auto decoded = percent_decode(c.input);
        const std::string got =
            decoded ? *decoded : "! " + std::get<link_error::InvalidUrl>(decoded.error()).text;
        EXPECT_EQ(got, c.result) << c.input;
    }
}

TEST(LinkError, Messages) {
    const std::pair<LinkError, std::string> cases[] = {
        {link_error::NotALink{}, "not a kelvanto:// URL"},
        {link_error::UnsupportedUrlVersion{"2"}, "unsupported URL version '2' (expected 1)"},
        {link_error::MissingPayload{}, "missing document payload (d=)"},
        {link_error::InvalidUrl{"truncated percent-escape"}, "invalid URL / percent-encoding: truncated percent-escape"},
        {link_error::Base64{"Invalid padding"}, "invalid base64 payload: Invalid padding"},
        {link_error::Decompress{"corrupt deflate stream"}, "decompression failed: corrupt deflate stream"},
        {link_error::Json{"trailing characters at line 1 column 9"},
         "invalid .pos JSON: trailing characters at line 1 column 9"},
        {link_error::UnsupportedPosVersion{4294967295u}, "unsupported .pos version 4294967295"},
    };
    // Each LinkError alternative's text. The .pos version is printed as an unsigned 32-bit number,
    // shown here at its maximum.
    for (const auto& [error, message] : cases) EXPECT_EQ(to_string(error), message);
}

TEST(LinkDecode, DeflateStreams) {
    const std::string json = to_compact_json(sample_document());
    const std::string compressed = raw_deflate(json);

    // Bytes after the end of the stream are ignored.
    const auto with_tail = decode_document_link("kelvanto:?d=" + base64url_encode(compressed + "tail bytes"));
    ASSERT_TRUE(with_tail) << to_string(with_tail.error());
    EXPECT_EQ(with_tail->document, sample_document());

    // A stream that stops early gives what it holds: cut inside the JSON, the JSON step
    // fails, never the inflater; cut only in its final end-of-block code, it decodes.
    for (std::size_t keep = 0; keep < compressed.size(); ++keep) {
        // Every cut length from empty up to one byte short is tried.
        const auto decoded =
            decode_document_link("kelvanto:?d=" + base64url_encode(std::string_view(compressed).substr(0, keep)));
        if (decoded) {
            EXPECT_EQ(decoded->document, sample_document());
            // Success is only allowed when at most the last two bytes are missing, the only place
            // the end-of-block code can lie.
            EXPECT_GE(keep + 2, compressed.size());
        } else {
            EXPECT_TRUE(to_string(decoded.error()).starts_with("invalid .pos JSON: "))
                << keep << ": " << to_string(decoded.error());
        }
    }

    // A stored block cut inside its text: the text so far is read and found unfinished.
    z_stream zs{};
    // Level 0 writes stored blocks, so the JSON bytes appear literally after each block's header.
    ASSERT_EQ(deflateInit2(&zs, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string stored(json.size() + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    zs.avail_in = static_cast<uInt>(json.size());
    zs.next_out = reinterpret_cast<Bytef*>(stored.data());
    zs.avail_out = static_cast<uInt>(stored.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    stored.resize(zs.total_out);
    deflateEnd(&zs);
    // Keeps the 5-byte stored-block header and the first 12 JSON bytes, so the JSON parser stops
    // with column 12.
    EXPECT_EQ(message_of("kelvanto:?d=" + base64url_encode(stored.substr(0, 5 + 12))),
              "invalid .pos JSON: EOF while parsing an object at line 1 column 12");

    // Corrupt streams: an invalid block type, and a stored block whose length check fails.
    EXPECT_EQ(message_of("kelvanto:?d=" + base64url_encode("\xFF")),
              "decompression failed: corrupt deflate stream");
    // The length-taking constructor keeps the embedded zero bytes, where a plain literal would end
    // at the first one.
    EXPECT_EQ(message_of("kelvanto:?d=" + base64url_encode(std::string("\x01\x05\x00\x00\x00hello", 10))),
              "decompression failed: corrupt deflate stream");
}

TEST(LinkDecode, InflatedSizeIsBounded) {
    const std::string head = R"({"version":1,"metadata":{"page_width_mm":80.0},"body":")";
    const std::string tail = R"("})";
    // Head, a body of spaces and the tail add up to exactly kMaxInflatedDocumentBytes, which the
    // next line pins to 16777216.
    std::string json = head + std::string(kMaxInflatedDocumentBytes - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(json.size(), 16777216u);

    const std::string at_limit = "kelvanto:?d=" + base64url_encode(raw_deflate(json));
    // Runs of spaces compress so well that the link stays under 40000 characters.
    EXPECT_LT(at_limit.size(), 40000u);  // a few kilobytes expand to the whole limit
    const auto decoded = decode_document_link(at_limit);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->document.body.size(), json.size() - head.size() - tail.size());

    // One more space in the body puts the JSON one byte over the bound, and inflation then fails.
    json.insert(head.size(), " ");  // one byte more
    EXPECT_EQ(message_of("kelvanto:?d=" + base64url_encode(raw_deflate(json))),
              "decompression failed: decompressed document exceeds 16777216 bytes");

    // A bomb: 256 MiB of zeros in about a quarter of a megabyte of DEFLATE stops at the bound.
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // 256 chunks of 1 MiB of zeros make 256 MiB of input.
    const std::string zeros(1 << 20, '\0');
    std::string bomb;
    std::string buf(1 << 16, '\0');
    for (int i = 0; i < 256; ++i) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = static_cast<uInt>(zeros.size());
        // Only the last chunk finishes the stream; the others are fed without flushing.
        const int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
        // Output is drained 64 KiB at a time until a call leaves room unused, meaning deflate has
        // nothing pending for this input.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf.data());
            zs.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs, flush);
            bomb.append(buf.data(), buf.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    // The decoder stops at the bound instead of inflating all 256 MiB.
    EXPECT_EQ(message_of("kelvanto:?d=" + base64url_encode(bomb)),
              "decompression failed: decompressed document exceeds 16777216 bytes");
}

// ---------------------------------------------------------------------------------
// Round trips

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
    // The pieces mix JSON escapes, control bytes, URL-special characters, multibyte UTF-8 and
    // template syntax.
    static const char* const pieces[] = {
        "\n", "\t", "\r", "\"", "\\", "/", "\x1b", "\x7f", " ", "a", "Z", "9", "%", "+", "&", "=", "?",
        "\xC3\xA9", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "${Total}", "$[Paid]", "@qr x",
    };
    std::string out;
    // From 0 to max_pieces pieces, so empty text occurs too.
    const std::size_t n = rng() % (max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % std::size(pieces)];
    return out;
}

TEST(LinkRoundTrip, GeneratedDocumentsDecodeEqual) {
    std::mt19937 rng(31);
    for (int i = 0; i < 300; ++i) {
        PosFile doc;
        // Each optional field is set about half the time, so both absent and present values must
        // round-trip.
        if (rng() % 2) doc.metadata.title = random_text(rng, 10);
        // A third of the widths are whole numbers below 200. The rest have three decimals up to
        // 999.999, which tests the float's trip through JSON text.
        doc.metadata.page_width_mm = rng() % 3 == 0 ? static_cast<float>(rng() % 200)
                                                    : static_cast<float>(rng() % 1000000) / 1000.0f;
        if (rng() % 2) doc.metadata.chars_per_line = static_cast<std::uint32_t>(rng());
        if (rng() % 2) doc.metadata.codepage = random_text(rng, 3);
        doc.body = random_text(rng, 300);
        const auto link = encode_document_link(doc);
        ASSERT_TRUE(link);
        const auto decoded = decode_document_link(*link);
        ASSERT_TRUE(decoded) << *link << "\n" << to_string(decoded.error());
        ASSERT_EQ(decoded->document, doc);
        // Links made by the encoder decode with no_confirm off.
        ASSERT_FALSE(decoded->no_confirm);
    }
}

TEST(LinkDecode, MangledLinksNeverCrash) {
    std::mt19937 rng(77);
    const std::string link = *encode_document_link(sample_document());
    for (int i = 0; i < 3000; ++i) {
        std::string text = link;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // Offsets from 9 on keep the nine characters of "kelvanto:" intact, so most edits
            // reach later stages.
            const std::size_t at = 9 + rng() % (text.size() - 9);  // keep the scheme
            if (rng() % 2) {
                text[at] = static_cast<char>(rng());
            } else {
                text.erase(at, 1 + rng() % 4);
            }
            // Stopping once nine or fewer characters remain keeps the modulo above from ever
            // having a range of zero.
            if (text.size() <= 9) break;
        }
        const auto decoded = decode_document_link(text);
        // Any document a mangled link still decodes to must survive another encode and decode. Any
        // failure must have a message.
        if (decoded) {
            ASSERT_EQ(decode_document_link(*encode_document_link(decoded->document))->document, decoded->document);
        } else {
            ASSERT_FALSE(to_string(decoded.error()).empty());
        }
    }
}

// A realistic 40-line receipt gives a short link.
TEST(LinkEncode, RealisticReceiptLinkIsShort) {
    PosFile doc;
    doc.metadata.title = "Corner Bakery receipt";
    doc.metadata.page_width_mm = 80.0f;
    doc.metadata.codepage = "CP437";
    doc.body =
        "// Corner Bakery, counter receipt\n"
        "@image logo.png width=60%\n"
        "# Corner Bakery\n"
        "^ 12 Mill Street, Springfield\n"
        "^ Tel 0123 456 789\n"
        "@date %d %B %Y\n"
        "@time 24h\n"
        "---\n"
        "Order ${OrderNo} | | Table ${Table}\n"
        "Served by ${Server}\n"
        "---\n"
        "2 x Sourdough loaf | | 9.00\n"
        "1 x Rye bread | | 4.20\n"
        "3 x Croissant | | 6.60\n"
        "2 x Pain au chocolat | | 5.00\n"
        "1 x Cinnamon roll | | 2.90\n"
        "1 x Apple tart | | 4.50\n"
        "2 x Flat white | | 7.00\n"
        "1 x Espresso | | 2.20\n"
        "1 x Orange juice | | 3.50\n"
        "---\n"
        "Subtotal | | ${Subtotal}\n"
        "VAT 7% | | ${Vat}\n"
        "## Total | | ${Total}\n"
        "---\n"
        "Paid by card $[Card]\n"
        "Paid in cash $[Cash]\n"
        "[ ] Loyalty stamp given\n"
        "- Keep this receipt for returns\n"
        "- Returns within 14 days\n"
        "  - with the original packaging\n"
        "@barcode CODE128 ${OrderNo}\n"
        "@qr https://corner-bakery.example/feedback?order=${OrderNo}\n"
        "^ Thank you for your visit!\n"
        "^ Follow us @cornerbakery\n"
        "@feed 2\n"
        "^ VAT no. DE123456789\n"
        "^ Open daily 7:00 - 18:00\n"
        "@feed 3\n"
        "@cut";
    // The body has no final line feed, so its line count is the '\n' count plus one.
    ASSERT_EQ(std::count(doc.body.begin(), doc.body.end(), '\n') + 1, 40);
    const auto link = encode_document_link(doc);
    ASSERT_TRUE(link);
    std::cout << "[ receipt  ] 40-line receipt: compact JSON " << to_compact_json(doc).size() << " bytes, link "
              << link->size() << " characters\n";
    // Records the link length in the test report as well as printing it.
    RecordProperty("receipt_link_length", static_cast<int>(link->size()));
    // The compressed link must beat the raw JSON it carries and stay under 1200 characters.
    EXPECT_LT(link->size(), to_compact_json(doc).size());
    EXPECT_LT(link->size(), 1200u);
    EXPECT_EQ(decode_document_link(*link)->document, doc);
}

}  // namespace
}  // namespace kelvanto
