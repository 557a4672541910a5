// WebP files whose headers make libwebp build far more than their pixels:
// each decodes within its share of the budget, or is refused at its header. A
// lossless header reaches libwebp whole, so that it is parsed once. Ordinary
// files decode as libwebp decodes them whole.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <webp/decode.h>
#include <webp/encode.h>

#include "image/codec_webp.hpp"
#include "image/decode_budget.hpp"
#include "image/image_decode.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixture.hpp"
#include "support/webp_feeding.hpp"
#include "support/webp_fixture.hpp"

// libwebp allocates and frees a small block for each prefix code it reads.
// AddressSanitizer would keep them all in its quarantine (up to 256 MiB), and
// the peaks measured here would count them as the decode's own memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace kelvanto {
namespace {

using testing::as_bytes;
using testing::GroupCodes;
using testing::GroupsPicture;

// Pixels that no encoder makes cheap, with an alpha that varies smoothly.
std::vector<std::uint8_t> rgba_of(int w, int h) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        const std::size_t p = i / 4;
        rgba[i] = i % 4 == 3 ? static_cast<std::uint8_t>(p % static_cast<std::size_t>(w) * 255 / w)
                             : static_cast<std::uint8_t>(testing::noise(i) / 4 + (p / static_cast<std::size_t>(w)) % 192);
    }
    return rgba;
}

// A picture encoded by libwebp's own encoder with `tune` applied to its settings.
std::string encoded(int w, int h, bool alpha, const std::function<void(WebPConfig&)>& tune,
                    const std::vector<std::uint8_t>& rgba) {
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return {};
    tune(config);
    picture.use_argb = config.lossless;
    picture.width = w;
    picture.height = h;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool imported = alpha ? WebPPictureImportRGBA(&picture, rgba.data(), w * 4)
                                : WebPPictureImportRGBX(&picture, rgba.data(), w * 4);
    const bool ok = imported && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::string out = ok ? std::string(reinterpret_cast<const char*>(writer.mem), writer.size) : std::string();
    WebPMemoryWriterClear(&writer);
    return out;
}

// A lossy picture of one colour: a few kB.
std::string lossy_rgb(int w, int h) {
    return encoded(w, h, false, [](WebPConfig&) {}, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x80));
}

// An alpha plane in 32 bits a pixel: a subtract-green transform (no palette),
// and codes of one symbol each.
std::string alpha_in_32_bits() {
    testing::VP8LBits out;
    out.put(1, 1);
    out.put(2, 2);  // subtract green
    out.put(0, 1);
    out.put(0, 1);  // no colour cache
    out.put(0, 1);  // no entropy image
    for (const unsigned alphabet : testing::vp8l_alphabets(0)) out.one_symbol(0, alphabet);
    return out.bytes();
}

TEST(WebPDecoding, WhatLibwebpBuildsFromAHeaderIsInsideTheShare) {
    const std::uint64_t budget = decode_budget().capacity();
    const std::string lossy_256 = lossy_rgb(256, 256), lossy_2048 = lossy_rgb(2048, 2048);
    ASSERT_FALSE(lossy_256.empty());
    ASSERT_FALSE(lossy_2048.empty());
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;  // at the header, for more memory than the budget holds
    } cases[] = {
        // 1024 x 1024 pixels naming 65,536 groups in 295 kB (before: 363 MiB
        // against a share of 8 MiB).
        {"65,536 groups of one-symbol codes", testing::webp_of_groups({1024, 1024, 65536}), true},
        {"65,536 groups with an 11-bit colour cache", testing::webp_of_groups({1024, 1024, 65536, 11}), true},
        // Scaled down: tables of many MiB beside a picture of a few hundred kB.
        {"4,096 groups of one-symbol codes", testing::webp_of_groups({256, 256, 4096}), false},
        {"2,048 groups of long codes", testing::webp_of_groups({256, 256, 2048, 0, GroupCodes::Long}), false},
        {"1,024 groups with an 11-bit colour cache", testing::webp_of_groups({128, 128, 1024, 11}), false},
        // A lossy picture's alpha is a lossless stream of its own.
        {"lossy, its alpha naming 4,096 groups",
         testing::webp_with_alpha(lossy_256, 256, 256, 1, testing::vp8l_of_groups({256, 256, 4096}, true)), false},
        {"lossy, its alpha decoded in 32 bits a pixel",
         testing::webp_with_alpha(lossy_2048, 2048, 2048, 1, alpha_in_32_bits()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 1'500'000u);
        auto image = decode_image_by_signature(as_bytes(c.bytes));
        long added = -1;
        if (c.refused) {
            ASSERT_FALSE(image.has_value());
            EXPECT_TRUE(image.error().starts_with("the picture needs ")) << image.error();
            EXPECT_TRUE(image.error().find("more than the " + std::to_string(budget >> 20) + " MiB") != std::string::npos)
                << image.error();
            added = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(c.bytes)); });
            EXPECT_LT(added, 16);
        } else {
            ASSERT_TRUE(image.has_value()) << image.error();
            const long share_mib = static_cast<long>(image->memory.bytes() >> 20);
            image = std::unexpected("");  // its share given back
#ifdef __SANITIZE_THREAD__
            // ThreadSanitizer's shadow keeps about four bytes resident for each byte touched.
            continue;
#endif
            added = testing::child_peak_mib([&] {
                if (!decode_image_by_signature(as_bytes(c.bytes))) _exit(1);
            });
            // The share may fall short only by what a sanitizer adds: its shadow
            // of an eighth, and the small blocks it keeps after they are freed
            // (libwebp allocates and frees one for each code it reads).
            EXPECT_LE(added, share_mib + share_mib / 8 + 8) << "share " << share_mib << " MiB";
        }
        EXPECT_GE(added, 0);
        EXPECT_EQ(decode_budget().held(), 0u);
    }
}

TEST(WebPDecoding, ALosslessHeaderIsParsedOnce) {
    // libwebp starts parsing a lossless header once it has an eighth of the
    // data, and at every call after that parses it again from its start until
    // the header is whole (before: a header of 5 MB cost 3.7 s, one of 60 MB 215 s).
    const GroupsPicture picture{300, 300, 3000, 0, GroupCodes::Long};
    const std::string file = testing::webp_of_groups(picture);
    // Where the groups' codes end in the file, past its 20 bytes of RIFF and
    // chunk header: every pixel after them takes 4 bits.
    const std::uint64_t stream = static_cast<std::uint8_t>(file[16]) | static_cast<std::uint8_t>(file[17]) << 8 |
                                 static_cast<std::uint8_t>(file[18]) << 16;
    const std::uint64_t header_end = 20 + stream - std::uint64_t{300} * 300 * 4 / 8;
    ASSERT_GT(header_end, 1'500'000u);
    std::string error;
    const auto updates = testing::webp_updates_of([&] {
        const auto image = decode_image_by_signature(as_bytes(file));
        if (!image) error = image.error();
    });
    ASSERT_EQ(error, "");
    const std::uint64_t eighth = 20 + stream / 8;
    std::uint64_t parsed = 0;
    for (const std::uint64_t given : updates) {
        if (given < eighth) continue;
        parsed += std::min(given, header_end) - 20;
        if (given >= header_end) break;
    }
    EXPECT_LE(parsed, header_end - 20 + 8);
    EXPECT_GT(parsed, 0u);
}

TEST(WebPDecoding, OrdinaryFilesDecodeAsLibwebpDecodesThemWhole) {
    const int w = 203, h = 131;
    const auto rgba = rgba_of(w, h);
    std::vector<std::uint8_t> few_colours(rgba.size()), two_colours(rgba.size()), half_clear(rgba);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 4 == 3) half_clear[i] = 128;
        few_colours[i] = static_cast<std::uint8_t>((i / 4 % 7) * 40 + (i % 4 == 3 ? 15 : 0));
        two_colours[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>((i / 4 / 3 % 2) * 255);
    }
    const auto lossless = [](int method, int quality) {
        return [=](WebPConfig& c) {
            c.lossless = 1;
            c.method = method;
            c.quality = static_cast<float>(quality);
        };
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"lossless, fastest", encoded(w, h, false, lossless(0, 0), rgba)},
        {"lossless, smallest, with alpha", encoded(w, h, true, lossless(6, 100), rgba)},
        {"lossless, default, with alpha", encoded(w, h, true, lossless(4, 75), rgba)},
        {"lossless, seven colours", encoded(w, h, true, lossless(4, 75), few_colours)},
        {"lossless, two colours", encoded(w, h, false, lossless(4, 75), two_colours)},
        {"near-lossless", encoded(w, h, true, [](WebPConfig& c) { c.lossless = 1; c.near_lossless = 40; }, rgba)},
        {"lossy", encoded(w, h, false, [](WebPConfig& c) { c.quality = 80; }, rgba)},
        {"lossy, lossless alpha", encoded(w, h, true, [](WebPConfig& c) { c.alpha_filtering = 2; }, rgba)},
        {"lossy, alpha of few levels", encoded(w, h, true, [](WebPConfig& c) { c.alpha_quality = 20; }, rgba)},
        {"lossy, one alpha level", encoded(w, h, true, [](WebPConfig&) {}, half_clear)},
        {"lossy, uncompressed alpha", encoded(w, h, true, [](WebPConfig& c) { c.alpha_compression = 0; }, rgba)},
        {"lossless, 1000 x 700", encoded(1000, 700, false, lossless(1, 25), rgba_of(1000, 700))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), &features),
                  VP8_STATUS_OK);
        const unsigned channels = features.has_alpha ? 4 : 3;
        const auto pw = static_cast<std::size_t>(features.width), ph = static_cast<std::size_t>(features.height);
        std::vector<std::uint8_t> whole(pw * ph * channels);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const int stride = static_cast<int>(pw * channels);
        ASSERT_NE(features.has_alpha ? WebPDecodeRGBAInto(data, c.bytes.size(), whole.data(), whole.size(), stride)
                                     : WebPDecodeRGBInto(data, c.bytes.size(), whole.data(), whole.size(), stride),
                  nullptr);
        const auto image = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->channels, channels);
        EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(image->samples) == whole);
    }
}

TEST(WebPDecoding, AnAnimationIsRefusedBeforeAnythingIsHeld) {
    // libwebp decodes no animation; its canvas is not taken from the budget first.
    const std::string vp8x = "VP8X" + testing::le32(10) + testing::le32(0x02) + testing::le32(7999).substr(0, 3) +
                             testing::le32(7999).substr(0, 3);
    const std::string anim = "ANIM" + testing::le32(6) + std::string(6, '\0');
    const std::string file = "RIFF" + testing::le32(static_cast<std::uint32_t>(4 + vp8x.size() + anim.size())) + "WEBP" +
                             vp8x + anim;
    const std::uint64_t served = decode_budget().served();
    const auto image = decode_image_by_signature(as_bytes(file));
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "WebP data could not be decoded");
    EXPECT_EQ(decode_budget().served(), served);
}

TEST(WebPDecoding, ADecodeGivenUpWhileItsHeaderIsReadStopsThere) {
    // The header of 3,000 groups of long codes is read before any share is
    // taken; given up then, the decode stops at its next question.
    const std::string file = testing::webp_of_groups({300, 300, 3000, 0, GroupCodes::Long});
    int asked = 0;
    DecodeRequest counting;
    counting.control.cancelled = [&] {
        ++asked;
        return false;
    };
    ASSERT_TRUE(decode_webp(as_bytes(file), counting).has_value());
    ASSERT_GE(asked, 3);  // its header, then its pieces
    int asked_again = 0;
    DecodeRequest giving_up;
    giving_up.control.cancelled = [&] { return ++asked_again == 1; };
    const std::uint64_t served = decode_budget().served();
    const auto result = decode_webp(as_bytes(file), giving_up);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DECODE_CANCELLED);
    EXPECT_EQ(asked_again, 1);
    EXPECT_EQ(decode_budget().served(), served);  // nothing was held
}

}  // namespace
}  // namespace kelvanto
