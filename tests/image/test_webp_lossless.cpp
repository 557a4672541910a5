// The header of a lossless WebP bitstream as libwebp reads it: the walk
// accepts what libwebp decodes and refuses what it refuses, finds where the
// header ends, and counts the groups libwebp builds tables for.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "image/webp_lossless.hpp"
#include "support/picture_fixture.hpp"
#include "support/webp_fixture.hpp"

namespace kelvanto {
namespace {

using testing::as_bytes;
using testing::GroupCodes;
using testing::GroupsPicture;
using testing::VP8LBits;

// A 4 x 4 picture without transforms, colour cache or entropy image, whose
// codes and pixels `body` writes.
std::string picture(const std::function<void(VP8LBits&)>& body) {
    VP8LBits out;
    out.picture_header(4, 4, false);
    out.put(0, 3);  // no transform, no colour cache, no entropy image
    body(out);
    return out.bytes();
}

void one_symbol_codes(VP8LBits& out, unsigned from = 0) {
    const auto alphabets = testing::vp8l_alphabets(0);
    for (unsigned j = from; j < alphabets.size(); ++j) out.one_symbol(0, alphabets[j]);
}

// The lengths' code of one symbol, `length` (written as one bit of length 1),
// then `max_symbols` or none.
void lengths_all(VP8LBits& out, unsigned length, int max_symbols = -1) {
    static constexpr unsigned ORDER[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    unsigned index = 0;
    while (ORDER[index] != length) ++index;
    out.put(0, 1);
    out.put(index + 1 - 4, 4);
    for (unsigned i = 0; i <= index; ++i) out.put(i == index ? 1 : 0, 3);
    out.put(max_symbols >= 0, 1);
    if (max_symbols >= 0) {
        out.put(3, 3);  // in 8 bits
        out.put(static_cast<std::uint32_t>(max_symbols - 2), 8);
    }
}

std::vector<std::uint8_t> lengths(unsigned alphabet, std::initializer_list<std::pair<unsigned, unsigned>> given) {
    std::vector<std::uint8_t> out(alphabet, 0);
    for (const auto& [symbol, length] : given) out[symbol] = static_cast<std::uint8_t>(length);
    return out;
}

TEST(LosslessHeader, AcceptsWhatLibwebpDecodesAndRefusesWhatItRefuses) {
    struct Case {
        const char* name;
        std::string stream;
        bool decodes;
    } cases[] = {
        {"codes of one symbol each", picture([](VP8LBits& out) { one_symbol_codes(out); }), true},
        {"a code of one symbol of length 7, written out",
         picture([](VP8LBits& out) {
             out.lengths(lengths(280, {{7, 7}}));
             one_symbol_codes(out, 1);
         }),
         true},
        {"a distance code of two symbols, one past its alphabet",
         picture([](VP8LBits& out) {
             out.one_symbol(0, 280);
             for (int j = 0; j < 3; ++j) out.one_symbol(0, 256);
             out.put(0b111, 3);  // simple, two symbols, the first in 8 bits
             out.put(200, 8);
             out.put(5, 8);
         }),
         true},
        {"a simple code naming its one symbol twice",
         picture([](VP8LBits& out) {
             out.put(0b111, 3);  // simple, two symbols, the first in 8 bits
             out.put(9, 8);
             out.put(9, 8);
             one_symbol_codes(out, 1);
         }),
         true},
        {"every length from a lengths' code of one symbol",
         picture([](VP8LBits& out) {
             out.one_symbol(0, 280);
             lengths_all(out, 8);  // red: 256 symbols of 8 bits
             one_symbol_codes(out, 2);
             for (int p = 0; p < 16; ++p) out.put(0, 8);
         }),
         true},
        {"lengths for the first 256 symbols only",
         picture([](VP8LBits& out) {
             lengths_all(out, 8, 256);  // green: its 24 length codes have none
             one_symbol_codes(out, 1);
             for (int p = 0; p < 16; ++p) out.put(0, 8);
         }),
         true},
        {"lengths for more symbols than the alphabet has",
         picture([](VP8LBits& out) {
             out.one_symbol(0, 280);
             lengths_all(out, 8, 257);
             one_symbol_codes(out, 2);
         }),
         false},
        {"an incomplete code",
         picture([](VP8LBits& out) {
             out.lengths(lengths(280, {{0, 2}, {1, 2}}));
             one_symbol_codes(out, 1);
         }),
         false},
        {"an over-subscribed code",
         picture([](VP8LBits& out) {
             out.lengths(lengths(280, {{0, 1}, {1, 1}, {2, 1}}));
             one_symbol_codes(out, 1);
         }),
         false},
        {"a lengths' code without lengths",
         picture([](VP8LBits& out) {
             out.put(0, 1);
             out.put(0, 4);
             out.put(0, 12);
             one_symbol_codes(out, 1);
         }),
         false},
        {"zeros repeated past the alphabet",
         picture([](VP8LBits& out) {
             out.one_symbol(0, 280);
             // Lengths' code: 18 (zeros, 11 to 138) and 8, one bit each.
             out.put(0, 1);
             out.put(12 - 4, 4);
             for (unsigned i = 0; i < 12; ++i) out.put(i == 1 || i == 11 ? 1 : 0, 3);
             out.put(0, 1);
             for (int twice = 0; twice < 2; ++twice) {
                 out.put(1, 1);  // 18: code 1
                 out.put(127, 7);
             }
             one_symbol_codes(out, 2);
         }),
         false},
        {"one transform twice", [] {
             VP8LBits out;
             out.picture_header(4, 4, false);
             out.put(0b101, 3);  // subtract green
             out.put(0b101, 3);  // again
             out.put(0, 3);
             one_symbol_codes(out);
             return out.bytes();
         }(),
         false},
        {"a colour cache of 12 bits", [] {
             VP8LBits out;
             out.picture_header(4, 4, false);
             out.put(0, 1);
             out.put(1, 1);
             out.put(12, 4);
             out.put(0, 1);
             one_symbol_codes(out);
             return out.bytes();
         }(),
         false},
        {"an entropy image that copies from before its first pixel", [] {
             VP8LBits out;
             out.picture_header(4, 4, false);
             out.put(0, 2);       // no transform, no colour cache
             out.put(1, 1);       // an entropy image
             out.put(0, 3);       // of one tile
             out.put(0, 1);       // its colour cache: none
             const auto green = out.lengths(lengths(280, {{0, 1}, {256, 1}}));
             one_symbol_codes(out, 1);
             out.symbol(green, 256);  // a copy of length 1, distance 1
             one_symbol_codes(out);
             return out.bytes();
         }(),
         false},
        {"a header cut in its codes",
         picture([](VP8LBits& out) {
             out.one_symbol(0, 280);
             lengths_all(out, 8);
         }).substr(0, 9),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = testing::webp_lossless_file(c.stream);
        int w = 0, h = 0;
        std::uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &w, &h);
        EXPECT_EQ(decoded != nullptr, c.decodes);  // the fixture says what it means to
        WebPFree(decoded);
        const auto header = read_lossless_header(as_bytes(c.stream), LosslessStream::Picture, 0, 0);
        EXPECT_EQ(header.has_value(), c.decodes);
        if (!header) {
            EXPECT_EQ(header.error(), "WebP data could not be decoded");
        }
    }
}

TEST(LosslessHeader, FindsWhereTheHeaderEndsAndTheGroupsLibwebpBuilds) {
    struct Case {
        const char* name;
        GroupsPicture picture;
        std::uint32_t built;
    } cases[] = {
        // Up to 1000 groups, and no more than the pixels: every group read is built.
        {"500 groups over 256 tiles", {64, 64, 500}, 500},
        // Past 1000, or past the pixels: only the groups the tiles name.
        {"2,000 groups over 1,024 tiles", {128, 128, 2000}, 1024},
        {"100 groups over 4 tiles of 64 pixels", {8, 8, 100}, 4},
        {"long codes of 300 groups", {64, 64, 300, 0, GroupCodes::Long}, 300},
        {"an 11-bit colour cache", {64, 64, 40, 11}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = testing::vp8l_of_groups(c.picture);
        const std::uint64_t pixel_bytes =
            c.picture.codes == GroupCodes::Long ? std::uint64_t{c.picture.width} * c.picture.height * 4 / 8 : 0;
        const auto header = read_lossless_header(as_bytes(stream), LosslessStream::Picture, 0, 0);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(header->header_bytes, stream.size() - pixel_bytes);
        EXPECT_EQ(header->groups, c.built);
        // The same stream as an alpha plane, without its 5-byte header.
        const auto plane = read_lossless_header(as_bytes(testing::vp8l_of_groups(c.picture, true)), LosslessStream::Alpha,
                                                c.picture.width, c.picture.height);
        ASSERT_TRUE(plane.has_value()) << plane.error();
        EXPECT_EQ(plane->groups, c.built);
        // And libwebp decodes it.
        const std::string file = testing::webp_lossless_file(stream);
        int w = 0, h = 0;
        std::uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &w, &h);
        EXPECT_NE(decoded, nullptr);
        WebPFree(decoded);
    }
}

}  // namespace
}  // namespace kelvanto
