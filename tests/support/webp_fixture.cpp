#include "support/webp_fixture.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "support/picture_fixture.hpp"

namespace kelvanto::testing {

namespace {

constexpr std::array<unsigned, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// How many symbols have each length (1 to 15) in codes whose tables libwebp
// builds near its largest (568 of 630 entries for 256 symbols, 608 of 654 for
// 280), with one symbol of a single bit.
constexpr std::array<unsigned, 16> LONG_256 = {0, 1, 0, 0, 3, 3, 4, 3, 2, 33, 31, 29, 32, 40, 38, 36};
constexpr std::array<unsigned, 16> LONG_280 = {0, 1, 0, 0, 3, 4, 1, 5, 1, 33, 33, 30, 35, 39, 51, 38};

std::vector<std::uint8_t> lengths_of(const std::array<unsigned, 16>& count, unsigned alphabet) {
    std::vector<std::uint8_t> lengths(alphabet, 0);
    auto at = lengths.begin();
    for (unsigned length = 1; length < count.size(); ++length)
        at = std::fill_n(at, count[length], static_cast<std::uint8_t>(length));
    return lengths;
}

// A long green code: for the alphabet of a colour cache, one symbol of a bit,
// a few short ones, and as many runs of 128 symbols of 15 bits as it holds,
// each a second-level table of 128 entries.
std::vector<std::uint8_t> long_green(unsigned alphabet) {
    if (alphabet <= 280) return lengths_of(LONG_280, alphabet);
    std::array<unsigned, 16> count{};
    count[1] = 1;
    const unsigned runs = std::min((alphabet - 16) / 128, 127u);
    count[15] = 128 * runs;
    const unsigned rest = (1u << 14) - count[15];  // in units of 15-bit codes
    for (unsigned bit = 0; bit < 14; ++bit)
        if ((rest >> bit) & 1u) ++count[15 - bit];
    return lengths_of(count, alphabet);
}

std::vector<std::uint8_t> flat_lengths(unsigned symbols, unsigned length, unsigned alphabet) {
    std::vector<std::uint8_t> lengths(alphabet, 0);
    std::fill_n(lengths.begin(), symbols, static_cast<std::uint8_t>(length));
    return lengths;
}

// Canonical codes for `lengths`.
std::vector<std::uint32_t> canonical(const std::vector<std::uint8_t>& lengths) {
    std::array<std::uint32_t, 16> count{}, next{};
    for (const auto l : lengths) ++count[l];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}

}  // namespace

void VP8LBits::put(std::uint32_t value, unsigned bits) {
    for (unsigned b = 0; b < bits; ++b, ++bits_) {
        if (bits_ % 8 == 0) out_.push_back('\0');
        if ((value >> b) & 1u) out_.back() = static_cast<char>(out_.back() | (1 << (bits_ % 8)));
    }
}

VP8LBits::Code VP8LBits::one_symbol(unsigned symbol, unsigned alphabet) {
    put(1, 1);  // simple
    put(0, 1);  // one symbol
    put(symbol > 1, 1);
    put(symbol, symbol > 1 ? 8 : 1);
    return {std::vector<std::uint8_t>(alphabet, 0), std::vector<std::uint32_t>(alphabet, 0)};
}

VP8LBits::Code VP8LBits::lengths(const std::vector<std::uint8_t>& lengths) {
    put(0, 1);   // normal
    put(15, 4);  // all 19 lengths of the lengths' code
    for (const unsigned s : CODE_LENGTH_ORDER) put(s < 16 ? 4 : 0, 3);
    put(0, 1);  // every symbol has a length
    // The 16 lengths of 4 bits each: length v has the canonical code v.
    for (const auto l : lengths)
        for (int b = 3; b >= 0; --b) put((l >> b) & 1u, 1);
    return {lengths, canonical(lengths)};
}

void VP8LBits::symbol(const Code& code, unsigned symbol) {
    const unsigned length = code.lengths.at(symbol);
    for (int b = static_cast<int>(length) - 1; b >= 0; --b) put((code.codes[symbol] >> b) & 1u, 1);
}

void VP8LBits::picture_header(std::uint32_t width, std::uint32_t height, bool alpha) {
    put(0x2f, 8);
    put(width - 1, 14);
    put(height - 1, 14);
    put(alpha, 1);
    put(0, 3);
}

std::string VP8LBits::bytes() const { return out_; }

std::vector<unsigned> vp8l_alphabets(unsigned cache_bits) {
    return {256 + 24 + (cache_bits > 0 ? 1u << cache_bits : 0), 256, 256, 256, 40};
}

std::string vp8l_of_groups(const GroupsPicture& picture, bool alpha_plane) {
    const std::uint32_t tiles_x = (picture.width + 3) / 4, tiles_y = (picture.height + 3) / 4;
    const std::uint64_t tiles = std::uint64_t{tiles_x} * tiles_y;
    if (picture.groups < 1 || picture.groups > 65536) throw std::invalid_argument("1 to 65536 groups");
    VP8LBits out;
    if (!alpha_plane) out.picture_header(picture.width, picture.height, false);
    out.put(0, 1);  // no transform
    out.put(picture.cache_bits > 0, 1);
    if (picture.cache_bits > 0) out.put(picture.cache_bits, 4);
    out.put(1, 1);  // an entropy image
    out.put(0, 3);  // of 4 x 4 tiles
    {
        // Its pixels name their groups in green (low byte) and red (high byte).
        out.put(0, 1);
        const auto green = out.lengths(flat_lengths(256, 8, 280));
        const auto red = out.lengths(flat_lengths(256, 8, 256));
        out.one_symbol(0, 256);
        out.one_symbol(0, 256);
        out.one_symbol(0, 40);
        for (std::uint64_t t = 0; t < tiles; ++t) {
            const auto group = static_cast<std::uint32_t>(t + 1 == tiles ? picture.groups - 1 : t % picture.groups);
            out.symbol(green, group & 255);
            out.symbol(red, group >> 8);
        }
    }
    const auto alphabets = vp8l_alphabets(picture.cache_bits);
    VP8LBits::Code green, red, blue, alpha;
    for (std::uint32_t g = 0; g < picture.groups; ++g) {
        if (picture.codes == GroupCodes::OneSymbol) {
            out.one_symbol(0, alphabets[0]);
            out.one_symbol(0, 256);
            out.one_symbol(0, 256);
            out.one_symbol(0, 256);
        } else {
            green = out.lengths(long_green(alphabets[0]));
            red = out.lengths(lengths_of(LONG_256, 256));
            blue = out.lengths(lengths_of(LONG_256, 256));
            alpha = out.lengths(lengths_of(LONG_256, 256));
        }
        out.one_symbol(0, 40);
    }
    // Every pixel is black and clear: in no bits, or in each long code's bit.
    if (picture.codes == GroupCodes::Long) {
        for (std::uint64_t p = 0; p < std::uint64_t{picture.width} * picture.height; ++p) {
            out.symbol(green, 0);
            out.symbol(red, 0);
            out.symbol(blue, 0);
            out.symbol(alpha, 0);
        }
    }
    return out.bytes();
}

std::string webp_lossless_file(std::string_view stream) {
    const std::string pad(stream.size() % 2, '\0');
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + 8 + stream.size() + pad.size())) + "WEBPVP8L" +
           le32(static_cast<std::uint32_t>(stream.size())) + std::string(stream) + pad;
}

std::string webp_of_groups(const GroupsPicture& picture) { return webp_lossless_file(vp8l_of_groups(picture)); }

std::string webp_with_alpha(std::string_view lossy, std::uint32_t width, std::uint32_t height, std::uint8_t alpha_byte,
                            std::string_view alpha_data) {
    if (lossy.size() < 20 || lossy.substr(12, 4) != "VP8 ") throw std::invalid_argument("a file of one VP8 chunk");
    const std::string vp8 = std::string(lossy.substr(12));
    const std::string alph_data = std::string(1, static_cast<char>(alpha_byte)) + std::string(alpha_data);
    const std::string alph = "ALPH" + le32(static_cast<std::uint32_t>(alph_data.size())) + alph_data +
                             std::string(alph_data.size() % 2, '\0');
    const std::string vp8x = "VP8X" + le32(10) + le32(0x10) + le32(width - 1).substr(0, 3) + le32(height - 1).substr(0, 3);
    const std::string body = "WEBP" + vp8x + alph + vp8;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

}  // namespace kelvanto::testing
