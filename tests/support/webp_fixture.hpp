#pragma once
// Lossless WebP bitstreams (VP8L) written bit by bit, for the tests and
// benchmarks of what libwebp builds from a header: many groups of prefix codes,
// long codes, colour caches, and alpha planes of lossy pictures.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::testing {

// Bits written least significant first, as the format reads them.
class VP8LBits {
public:
    // A prefix code as written: the length and the canonical code of each
    // symbol, to write symbols by (a code of one symbol writes none).
    struct Code {
        std::vector<std::uint8_t> lengths;
        std::vector<std::uint32_t> codes;
    };

    void put(std::uint32_t value, unsigned bits);
    // A code whose only symbol is `symbol` (below 256): 4 bits for symbol 0
    // or 1, 11 for the others.
    Code one_symbol(unsigned symbol, unsigned alphabet);
    // A code of `lengths` (one per symbol of the alphabet, a complete code),
    // written in 4 bits a symbol through a code of the 16 literal lengths.
    Code lengths(const std::vector<std::uint8_t>& lengths);
    void symbol(const Code& code, unsigned symbol);
    // The 5-byte header of a picture: signature, size, alpha, version.
    void picture_header(std::uint32_t width, std::uint32_t height, bool alpha);
    // The bytes written, the last one padded with zeros.
    std::string bytes() const;
    std::uint64_t size_in_bits() const { return bits_; }

private:
    std::string out_;
    std::uint64_t bits_ = 0;
};

// Alphabet sizes of a group's five codes: green (with lengths, and
// 2^cache_bits colour-cache indexes), red, blue, alpha, distance.
std::vector<unsigned> vp8l_alphabets(unsigned cache_bits);

// How a picture's groups write their codes.
enum class GroupCodes {
    OneSymbol,  // each code one symbol: the group's tables are libwebp's smallest
    Long,       // long codes of many lengths past 8 bits (and runs of 15 bits over
                // a colour cache's indexes), whose tables are near the largest
                // libwebp builds: about 540 bytes of header a group without a cache
};

// A lossless picture of width x height pixels whose entropy image (tiles of
// 4 x 4 pixels) names groups 0 to `groups` - 1: tile t names group t % groups,
// but the last tile names the last group. libwebp reads the codes of every
// group, and builds tables for those the tiles name (for all of them when
// there are at most 1000 groups, or as many as the picture's pixels). With a
// colour cache of `cache_bits` (0: none).
struct GroupsPicture {
    std::uint32_t width = 0, height = 0, groups = 1;
    unsigned cache_bits = 0;
    GroupCodes codes = GroupCodes::OneSymbol;
};
// The bitstream; with `alpha_plane`, without the 5-byte header, as an ALPH
// chunk holds it.
std::string vp8l_of_groups(const GroupsPicture& picture, bool alpha_plane = false);
// As a RIFF file.
std::string webp_of_groups(const GroupsPicture& picture);

// A RIFF file of one VP8L chunk holding `stream`.
std::string webp_lossless_file(std::string_view stream);

// A lossy picture (`lossy`, a file of one VP8 chunk as libwebp's encoder
// writes it) with an ALPH chunk of `alpha_byte` then `alpha_data`, in an
// extended (VP8X) file.
std::string webp_with_alpha(std::string_view lossy, std::uint32_t width, std::uint32_t height, std::uint8_t alpha_byte,
                            std::string_view alpha_data);

}  // namespace kelvanto::testing
