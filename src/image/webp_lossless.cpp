#include "image/webp_lossless.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "image/codec_support.hpp"

namespace kelvanto {

namespace {

// The format's numbers, as libwebp names them.
constexpr std::uint32_t SIGNATURE = 0x2f;
constexpr unsigned LITERAL_CODES = 256;
constexpr unsigned LENGTH_CODES = 24;
constexpr unsigned DISTANCE_CODES = 40;
constexpr unsigned MAX_CACHE_BITS = 11;
constexpr unsigned LONGEST_CODE = 15;
constexpr unsigned CODES_PER_GROUP = 5;  // green (with lengths and cache indexes), red, blue, alpha, distance
constexpr unsigned MAX_GROUPS = 1u << 16;
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The distances of the 120 nearest pixels before a pixel, by distance code:
// (rows back << 4) | (8 - columns back).
constexpr std::array<std::uint8_t, 120> NEAR_DISTANCES = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b, 0x36, 0x3a,
    0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45, 0x4b, 0x34, 0x3c, 0x03,
    0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d, 0x68, 0x02, 0x67, 0x69, 0x12, 0x1e,
    0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e, 0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f,
    0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b, 0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41,
    0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d, 0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// What libwebp allocates for each group of codes it uses: a table of 4-byte
// entries as long as the group's five codes may need, by the colour cache's
// bits (the longest tables of 8-bit first-level lookups, in libwebp 1.2), and
// the group's record of 568 bytes (its tables' places, flags and a packed
// table of 64 eight-byte entries). Measured: a group whose codes have one
// symbol each touches 5.7 kB, one of long codes up to the whole.
constexpr std::array<std::uint32_t, MAX_CACHE_BITS + 1> GROUP_TABLE_ENTRIES = {
    2954, 2956, 2958, 2962, 2970, 2986, 3018, 3082, 3212, 3468, 3980, 5004};
constexpr std::uint64_t GROUP_RECORD_BYTES = 568;
// Beside its copy of the picture, libwebp's 32-bit decode keeps one row to
// predict from and 16 rows that it transforms back at a time.
constexpr std::uint64_t ROWS_BESIDE_THE_COPY = 17;
// Steps between two questions whether the decode was given up: pixels of a
// sub-image (a few nanoseconds each), groups (up to a few microseconds each).
constexpr std::uint32_t PIXELS_BETWEEN_QUESTIONS = 1u << 16;
constexpr std::uint32_t GROUPS_BETWEEN_QUESTIONS = 1u << 8;

struct Refused {
    std::string_view why;
};

// The bits of a stream, least significant first, as libwebp reads them: a
// stream shorter than 8 bytes reads as if zeros filled it to 8, and reading
// on past its end is an error only once the bits read are more than it holds.
class BitReader {
public:
    explicit BitReader(ImageBytes data)
        : data_(data), end_(std::uint64_t{std::max<std::size_t>(data.size(), 8)} * 8) {}

    // The next 32 bits or more, zeros past the data: from a window of 64 bits
    // that begins at a byte at most 31 bits before the reader's place.
    std::uint64_t peek() {
        if (at_ < base_ || at_ - base_ > 31) refill();
        return window_ >> (at_ - base_);
    }
    std::uint32_t read(unsigned bits) {
        const auto value = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << bits) - 1));
        at_ += bits;
        return value;
    }
    void skip(unsigned bits) { at_ += bits; }
    bool overrun() const { return at_ > end_; }
    std::uint64_t at() const { return at_; }

private:
    void refill() {
        base_ = at_ & ~std::uint64_t{7};
        const std::uint64_t byte = base_ >> 3;
        window_ = 0;
        if (byte + 8 <= data_.size()) {
            std::memcpy(&window_, data_.data() + byte, 8);
            if constexpr (std::endian::native == std::endian::big) window_ = std::byteswap(window_);
        } else {
            for (std::uint64_t i = byte; i < data_.size() && i < byte + 8; ++i)
                window_ |= std::uint64_t{data_[i]} << (8 * (i - byte));
        }
    }

    ImageBytes data_;
    std::uint64_t end_;
    std::uint64_t at_ = 0;
    std::uint64_t base_ = 1;  // past at_: the first peek fills the window
    std::uint64_t window_ = 0;
};

// One prefix code as it was read: how many of its symbols have a length, and
// what decodes it (for the codes of sub-images, whose pixels are read, and for
// the codes of lengths, up to 7 bits long).
struct PrefixCode {
    unsigned used = 0;        // symbols with a length
    std::uint16_t only = 0;   // the symbol, when it is the only one: read in no bits
    unsigned bits = 0;        // the bits that index `table`, 0 for a single symbol
    std::vector<std::uint16_t> table;  // symbol << 4 | its length, by the next `bits` bits

    unsigned decode(BitReader& in) const {
        if (bits == 0) return only;
        const std::uint16_t entry = table[in.peek() & ((1u << bits) - 1)];
        in.skip(entry & 15);
        return entry >> 4;
    }
};

using LengthCounts = std::array<std::uint32_t, LONGEST_CODE + 1>;

// Whether libwebp builds a code of these lengths: one symbol, of any length,
// or a complete code (its lengths fill the code space exactly).
bool buildable(const LengthCounts& count) {
    std::uint32_t used = 0;
    std::uint64_t space = 0;
    for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
        used += count[length];
        space += std::uint64_t{count[length]} << (LONGEST_CODE - length);
    }
    return used == 1 || (used > 1 && space == std::uint64_t{1} << LONGEST_CODE);
}

// The decoding table of a complete code: canonical codes, read from their
// first bit on, as DEFLATE's are.
void build_table(PrefixCode& code, std::span<const std::uint8_t> lengths, const LengthCounts& count) {
    if (code.used == 1) return;
    unsigned longest = LONGEST_CODE;
    while (count[longest] == 0) --longest;
    code.bits = longest;
    code.table.assign(std::size_t{1} << longest, 0);
    std::array<std::uint32_t, LONGEST_CODE + 1> next{};
    std::uint32_t first = 0;
    for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
        first = (first + (length > 1 ? count[length - 1] : 0)) << 1;
        next[length] = first;
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) continue;
        const std::uint32_t canonical = next[length]++;
        std::uint32_t key = 0;
        for (unsigned b = 0; b < length; ++b) key |= ((canonical >> b) & 1u) << (length - 1 - b);
        for (std::size_t k = key; k < code.table.size(); k += std::size_t{1} << length)
            code.table[k] = static_cast<std::uint16_t>(symbol << 4 | length);
    }
}

// Reads one prefix code of `alphabet` symbols as libwebp does; with
// `decodable`, also its table. The lengths of a normal code are read in steps
// of at least a bit, or all at once where its lengths' own code has one symbol
// (`lengths_code`, kept from code to code, decodes them).
std::optional<PrefixCode> read_code(BitReader& in, unsigned alphabet, bool decodable, PrefixCode& lengths_code) {
    PrefixCode code;
    LengthCounts count{};
    std::vector<std::uint8_t> lengths(decodable ? alphabet : 0);
    const auto give = [&](unsigned symbol, unsigned length, unsigned n) {
        count[length] += n;
        if (decodable) std::fill_n(lengths.begin() + symbol, n, static_cast<std::uint8_t>(length));
        if (length != 0 && n != 0) code.only = static_cast<std::uint16_t>(symbol + n - 1);
    };
    if (in.read(1)) {
        // Simple: one or two symbols of length 1; those past the alphabet do not count.
        const unsigned symbols = in.read(1) + 1;
        const unsigned first = in.read(in.read(1) ? 8 : 1);
        if (first < alphabet) give(first, 1, 1);
        if (symbols == 2) {
            const unsigned second = in.read(8);
            if (second < alphabet && second != first) give(second, 1, 1);
        }
    } else {
        LengthCounts length_count{};
        std::array<std::uint8_t, CODE_LENGTH_ORDER.size()> length_lengths{};
        const unsigned given = in.read(4) + 4;
        for (unsigned i = 0; i < given; ++i) {
            const unsigned length = in.read(3);
            length_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(length);
            ++length_count[length];
        }
        if (!buildable(length_count)) return std::nullopt;
        lengths_code.used = 0;
        lengths_code.bits = 0;
        for (unsigned length = 1; length <= LONGEST_CODE; ++length) lengths_code.used += length_count[length];
        for (std::size_t s = 0; s < length_lengths.size(); ++s)
            if (length_lengths[s] != 0) lengths_code.only = static_cast<std::uint16_t>(s);
        build_table(lengths_code, length_lengths, length_count);

        unsigned max_symbol = alphabet;
        if (in.read(1)) {
            const unsigned bits = 2 + 2 * in.read(3);
            max_symbol = 2 + in.read(bits);
            if (max_symbol > alphabet) return std::nullopt;
        }
        constexpr std::array<unsigned, 3> REPEAT_BITS = {2, 3, 7}, REPEAT_LEAST = {3, 3, 11};
        unsigned symbol = 0, previous = 8;
        while (symbol < alphabet && max_symbol > 0) {
            if (in.overrun()) return std::nullopt;
            if (lengths_code.used == 1 && lengths_code.only < 16) {
                const unsigned n = std::min(max_symbol, alphabet - symbol);
                give(symbol, lengths_code.only, n);
                if (lengths_code.only != 0) previous = lengths_code.only;
                symbol += n;
                max_symbol -= n;
                continue;
            }
            --max_symbol;
            const unsigned length = lengths_code.decode(in);
            if (length < 16) {
                give(symbol++, length, 1);
                if (length != 0) previous = length;
                continue;
            }
            const unsigned repeat = in.read(REPEAT_BITS[length - 16]) + REPEAT_LEAST[length - 16];
            if (symbol + repeat > alphabet) return std::nullopt;
            give(symbol, length == 16 ? previous : 0, repeat);
            symbol += repeat;
        }
    }
    if (in.overrun() || !buildable(count)) return std::nullopt;
    for (unsigned length = 1; length <= LONGEST_CODE; ++length) code.used += count[length];
    if (decodable) build_table(code, lengths, count);
    return code;
}

std::array<unsigned, CODES_PER_GROUP> alphabets(unsigned cache_bits) {
    return {LITERAL_CODES + LENGTH_CODES + (cache_bits > 0 ? 1u << cache_bits : 0), 256, 256, 256, DISTANCE_CODES};
}

std::uint64_t subsampled(std::uint64_t size, unsigned bits) { return (size + (std::uint64_t{1} << bits) - 1) >> bits; }

// A length or a distance from its prefix code and extra bits.
std::uint64_t prefixed(unsigned symbol, BitReader& in) {
    if (symbol < 4) return symbol + 1;
    const unsigned extra = (symbol - 2) >> 1;
    const std::uint64_t offset = std::uint64_t{2 + (symbol & 1)} << extra;
    return offset + in.read(extra) + 1;
}

std::uint64_t distance_in(std::uint64_t width, std::uint64_t code) {
    if (code > NEAR_DISTANCES.size()) return code - NEAR_DISTANCES.size();
    const unsigned near = NEAR_DISTANCES[code - 1];
    const auto distance = static_cast<std::int64_t>((near >> 4) * width) + 8 - static_cast<std::int64_t>(near & 15);
    return distance >= 1 ? static_cast<std::uint64_t>(distance) : 1;
}

// The groups an entropy image names: those of its literal pixels, and group 0
// when it reads its colour cache (an entry never set holds 0; any other holds
// a pixel that came before).
struct NamedGroups {
    std::bitset<MAX_GROUPS> named;
    std::uint32_t most = 0;
    std::uint32_t distinct = 0;

    void name(std::uint32_t group) {
        if (named[group]) return;
        named[group] = true;
        ++distinct;
        most = std::max(most, group);
    }
};

class HeaderReader {
public:
    HeaderReader(ImageBytes stream, const DecodeControl& control) : in_(stream), control_(control) {}

    // A sub-image of xs x ys pixels: transform data or the entropy image (with
    // `groups`, which gets the groups its pixels name). libwebp decodes it
    // whole, with one group of codes.
    std::optional<Refused> sub_image(std::uint64_t xs, std::uint64_t ys, NamedGroups* groups) {
        unsigned cache_bits = 0;
        if (in_.read(1)) {
            cache_bits = in_.read(4);
            if (cache_bits < 1 || cache_bits > MAX_CACHE_BITS) return Refused{WEBP_UNDECODABLE};
        }
        std::array<PrefixCode, CODES_PER_GROUP> codes;
        const auto sizes = alphabets(cache_bits);
        for (unsigned j = 0; j < CODES_PER_GROUP; ++j) {
            auto code = read_code(in_, sizes[j], true, lengths_code_);
            if (!code) return Refused{WEBP_UNDECODABLE};
            codes[j] = std::move(*code);
        }
        const std::uint64_t total = xs * ys;
        for (std::uint64_t at = 0; at < total;) {
            if (++steps_ % PIXELS_BETWEEN_QUESTIONS == 0 && control_.stopped()) return Refused{DECODE_CANCELLED};
            const unsigned green = codes[0].decode(in_);
            if (green < LITERAL_CODES) {
                const unsigned red = codes[1].decode(in_);
                codes[2].decode(in_);
                codes[3].decode(in_);
                if (groups != nullptr) groups->name(red << 8 | green);
                ++at;
            } else if (green < LITERAL_CODES + LENGTH_CODES) {
                const std::uint64_t length = prefixed(green - LITERAL_CODES, in_);
                const std::uint64_t distance = distance_in(xs, prefixed(codes[4].decode(in_), in_));
                if (in_.overrun() || at < distance || total - at < length) return Refused{WEBP_UNDECODABLE};
                at += length;
            } else {
                if (groups != nullptr) groups->name(0);
                ++at;
            }
            if (in_.overrun()) return Refused{WEBP_UNDECODABLE};
        }
        if (in_.overrun()) return Refused{WEBP_UNDECODABLE};
        return std::nullopt;
    }

    // The picture: its transforms, colour cache, entropy image and groups.
    std::expected<LosslessHeader, std::string> picture(std::uint32_t width, std::uint32_t height, bool alpha) {
        std::uint64_t xs = width;
        const std::uint64_t ys = height;
        std::uint64_t kept = 0;  // transform data, entropy image, groups' mapping
        unsigned seen = 0, transforms = 0;
        while (in_.read(1)) {
            const unsigned type = in_.read(2);
            if (in_.overrun() || (seen & (1u << type)) != 0) return std::unexpected(std::string(WEBP_UNDECODABLE));
            seen |= 1u << type;
            ++transforms;
            if (type == 0 || type == 1) {  // predictor, cross-colour: a sub-image of blocks
                const unsigned bits = in_.read(3) + 2;
                const std::uint64_t bw = subsampled(xs, bits), bh = subsampled(ys, bits);
                if (auto refused = sub_image(bw, bh, nullptr)) return std::unexpected(std::string(refused->why));
                kept += 4 * bw * bh;
            } else if (type == 3) {  // colour indexing: a palette, which may pack pixels
                const unsigned colours = in_.read(8) + 1;
                const unsigned bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
                if (auto refused = sub_image(colours, 1, nullptr)) return std::unexpected(std::string(refused->why));
                kept += std::uint64_t{4} << (8 >> bits);
                xs = subsampled(xs, bits);
            }
        }
        unsigned cache_bits = 0;
        if (in_.read(1)) {
            cache_bits = in_.read(4);
            if (cache_bits < 1 || cache_bits > MAX_CACHE_BITS) return std::unexpected(std::string(WEBP_UNDECODABLE));
        }
        // The groups: one, or as many as the entropy image names. libwebp reads
        // the codes of every group up to the highest named; past 1000 groups, or
        // more than the picture's pixels, it builds tables only for those named.
        std::uint32_t read_groups = 1;
        const auto groups = std::make_unique<NamedGroups>();
        bool only_named = false;
        if (in_.read(1)) {
            const unsigned bits = in_.read(3) + 2;
            const std::uint64_t tw = subsampled(xs, bits), th = subsampled(ys, bits);
            if (auto refused = sub_image(tw, th, groups.get())) return std::unexpected(std::string(refused->why));
            kept += 4 * tw * th;
            read_groups = groups->most + 1;
            only_named = read_groups > 1000 || read_groups > xs * ys;
            if (only_named) kept += 4 * std::uint64_t{read_groups};
        }
        if (in_.overrun()) return std::unexpected(std::string(WEBP_UNDECODABLE));
        const std::uint32_t built = only_named ? groups->distinct : read_groups;
        // An alpha plane of a palette alone, without a colour cache, whose
        // groups read only green, is decoded a byte a pixel.
        bool byte_plane = alpha && transforms == 1 && seen == 1u << 3 && cache_bits == 0;
        const auto sizes = alphabets(cache_bits);
        for (std::uint32_t i = 0; i < read_groups; ++i) {
            if (i % GROUPS_BETWEEN_QUESTIONS == GROUPS_BETWEEN_QUESTIONS - 1 && control_.stopped())
                return std::unexpected(std::string(DECODE_CANCELLED));
            const bool builds = !only_named || groups->named[i];
            for (unsigned j = 0; j < CODES_PER_GROUP; ++j) {
                const auto code = read_code(in_, sizes[j], false, lengths_code_);
                if (!code) return std::unexpected(std::string(WEBP_UNDECODABLE));
                if (builds && j >= 1 && j <= 3 && code->used != 1) byte_plane = false;
            }
        }
        LosslessHeader header;
        header.header_bytes = (in_.at() + 7) / 8;
        header.groups = built;
        const std::uint64_t copy = byte_plane ? xs * ys : 4 * (xs * ys + ROWS_BESIDE_THE_COPY * width);
        const std::uint64_t tables = std::uint64_t{built} * (4 * GROUP_TABLE_ENTRIES[cache_bits] + GROUP_RECORD_BYTES);
        // The colour cache, and the copy that an incremental decode keeps of it.
        const std::uint64_t cache = cache_bits > 0 ? 2 * (std::uint64_t{4} << cache_bits) : 0;
        header.library_bytes = saturating_add(saturating_add(copy, tables), kept + cache);
        return header;
    }

    bool read_size(std::uint32_t& width, std::uint32_t& height) {
        if (in_.read(8) != SIGNATURE) return false;
        width = in_.read(14) + 1;
        height = in_.read(14) + 1;
        in_.read(1);  // alpha
        return in_.read(3) == 0 && !in_.overrun();
    }

private:
    BitReader in_;
    PrefixCode lengths_code_;
    const DecodeControl& control_;
    std::uint64_t steps_ = 0;
};

}  // namespace

std::expected<LosslessHeader, std::string> read_lossless_header(ImageBytes stream, LosslessStream kind,
                                                                std::uint32_t width, std::uint32_t height,
                                                                const DecodeControl& control) {
    HeaderReader reader(stream, control);
    if (kind == LosslessStream::Picture && !reader.read_size(width, height))
        return std::unexpected(std::string(WEBP_UNDECODABLE));
    return reader.picture(width, height, kind == LosslessStream::Alpha);
}

}  // namespace kelvanto
