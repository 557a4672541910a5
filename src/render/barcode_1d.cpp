/*
 * Turns barcode text into a module pattern, one byte per module with 1 for a bar and 0 for a
 * space, for the raster renderer to draw. encode_barcode_modules dispatches by symbology to an
 * encoder that validates the data, adds any check characters and appends pattern tables through
 * three helpers that read widths, narrow/wide letters or raw bits. Code 128 symbols are finished
 * by code128_symbol_modules, which also serves callers that already hold symbol values. Errors
 * distinguish a bad length, a bad character, a wrong given check digit and an unsupported
 * symbology.
 */
#include "render/barcode_1d.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace kelvanto {
namespace {

using Modules = std::vector<std::uint8_t>;
using Result = std::expected<Modules, BarcodeEncodeError>;

// Appends elements given as widths in modules ('1' to '4'), alternating bar and
// space and starting with a bar.
void append_widths(Modules& out, std::string_view widths) {
    // Each width character becomes that many copies of the current colour; e.g. "2122" gives 1 1 0
    // 1 1 0 0.
    std::uint8_t bar = 1;
    for (const char w : widths) {
        out.insert(out.end(), static_cast<std::size_t>(w - '0'), bar);
        bar ^= 1;
    }
}

// Appends elements given as 'n' (narrow, one module) and 'w' (wide), alternating
// bar and space and starting with a bar.
void append_narrow_wide(Modules& out, std::string_view elements, std::size_t wide) {
    // Narrow elements are one module and wide ones `wide` modules; any letter other than 'w'
    // counts as narrow.
    std::uint8_t bar = 1;
    for (const char e : elements) {
        out.insert(out.end(), e == 'w' ? wide : 1, bar);
        bar ^= 1;
    }
}

// Appends modules given as '1' (bar) and '0' (space).
void append_bits(Modules& out, std::string_view bits) {
    // Any character other than '1' is a space.
    for (const char b : bits) out.push_back(b == '1' ? 1 : 0);
}

// True for empty input; callers check the length first.
bool all_digits(std::string_view data) {
    for (const char c : data)
        if (c < '0' || c > '9') return false;
    return true;
}

// Index of c in an alphabet, or npos.
std::size_t index_in(std::string_view alphabet, char c) { return alphabet.find(c); }

// The value of each character, its index in `alphabet`, for the symbologies that
// take 1 to 256 bytes; the length is judged before the characters.
std::expected<std::vector<std::size_t>, BarcodeEncodeError> symbol_values(std::string_view data,
                                                                          std::string_view alphabet) {
    // Checking the length first means a 300-character string reports InvalidLength even when its
    // characters are also invalid; the reserve leaves room for the two check values Code 93 and
    // Code 11 append.
    if (data.empty() || data.size() > 256) return std::unexpected(BarcodeEncodeError::InvalidLength);
    std::vector<std::size_t> values;
    values.reserve(data.size() + 2);
    for (const char c : data) {
        const std::size_t v = index_in(alphabet, c);
        if (v == std::string_view::npos) return std::unexpected(BarcodeEncodeError::InvalidData);
        values.push_back(v);
    }
    return values;
}

// The check character of Code 93 and Code 11: weights 1, 2, ... up to max_weight
// and round again, from the rightmost value leftwards, modulo `modulus`.
std::size_t weighted_check(const std::vector<std::size_t>& values, std::size_t max_weight, std::size_t modulus) {
    // Code 11 example: values 1, 2 with max_weight 10 give 2*1 + 1*2 = 4, modulo 11 is 4.
    std::size_t sum = 0;
    std::size_t weight = 1;
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        sum += *it * weight;
        weight = weight == max_weight ? 1 : weight + 1;
    }
    return sum % modulus;
}

// ---- Code 128 (ISO/IEC 15417): values 0 to 102, starts A, B, C at 103 to 105, then the stop.
constexpr std::array<std::string_view, 107> code128_patterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};
constexpr std::size_t code128_start_a = 103;
constexpr std::size_t code128_start_b = 104;
constexpr std::size_t code128_stop = 106;

// Chooses one code set for the whole symbol: set B when any lowercase letter appears, otherwise
// set A, with no change of set inside the symbol.
Result encode_code128(std::string_view data) {
    bool set_b = false;
    for (const char c : data)
        if (c >= 'a' && c <= 'z') set_b = true;
    std::vector<std::uint8_t> values;
    values.reserve(data.size() + 1);
    values.push_back(static_cast<std::uint8_t>(set_b ? code128_start_b : code128_start_a));
    for (const char ch : data) {
        // Cast so bytes above 127 compare as large values and are refused rather than going
        // negative.
        const auto c = static_cast<unsigned char>(ch);
        if (set_b) {
            // Set B holds printable ASCII 32 to 126 at value c - 32, so 'a' (97) is 65; control
            // characters cannot appear together with lowercase.
            if (c < 32 || c > 126) return std::unexpected(BarcodeEncodeError::InvalidData);
            values.push_back(static_cast<std::uint8_t>(c - 32));
        } else {
            // Set A holds ASCII 0 to 95: control characters map to c + 64 (tab, 9, becomes 73) and
            // the rest to c - 32 ('A', 65, becomes 33).
            if (c > 95) return std::unexpected(BarcodeEncodeError::InvalidData);
            values.push_back(static_cast<std::uint8_t>(c < 32 ? c + 64 : c - 32));
        }
    }
    return code128_symbol_modules(values);
}

// ---- EAN-13, EAN-8, UPC-A (ISO/IEC 15420).
constexpr std::array<std::string_view, 10> ean_l = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
constexpr std::array<std::string_view, 10> ean_g = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                                    "0111001", "0000101", "0010001", "0001001", "0010111"};
constexpr std::array<std::string_view, 10> ean_r = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                                    "1001110", "1010000", "1000100", "1001000", "1110100"};
// Which left-half digits of EAN-13 use the G set, chosen by the implied first digit.
constexpr std::array<std::string_view, 10> ean13_parity = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                                           "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};

// The digits with their check digit: added when `bare` long, verified when one longer.
std::expected<std::string, BarcodeEncodeError> with_check_digit(std::string_view data, std::size_t bare) {
    // Length is checked before the digits, and a given check digit is compared with a recomputed
    // one: "12345670" passes for EAN-8, "12345671" gives InvalidChecksum.
    if (data.size() != bare && data.size() != bare + 1) return std::unexpected(BarcodeEncodeError::InvalidLength);
    if (!all_digits(data)) return std::unexpected(BarcodeEncodeError::InvalidData);
    const char check = upc_check_digit(data.substr(0, bare));
    if (data.size() == bare + 1 && data[bare] != check) return std::unexpected(BarcodeEncodeError::InvalidChecksum);
    std::string full(data.substr(0, bare));
    full += check;
    return full;
}

Modules draw_ean13(std::string_view digits) {
    Modules out;
    out.reserve(95);
    // The first digit has no pattern of its own; it only selects which of the six left digits use
    // G.
    const auto parity = ean13_parity[static_cast<std::size_t>(digits[0] - '0')];
    // Guard, six left digits, centre, six right digits, guard: 3 + 42 + 5 + 42 + 3 = 95 modules,
    // matching the reserve.
    append_bits(out, "101");
    for (std::size_t i = 1; i <= 6; ++i) {
        const auto d = static_cast<std::size_t>(digits[i] - '0');
        append_bits(out, parity[i - 1] == 'G' ? ean_g[d] : ean_l[d]);
    }
    append_bits(out, "01010");
    for (std::size_t i = 7; i <= 12; ++i) append_bits(out, ean_r[static_cast<std::size_t>(digits[i] - '0')]);
    append_bits(out, "101");
    return out;
}

Result encode_ean13(std::string_view data) {
    const auto digits = with_check_digit(data, 12);
    if (!digits) return std::unexpected(digits.error());
    return draw_ean13(*digits);
}

Result encode_upca(std::string_view data) {
    // UPC-A is the EAN-13 symbol of a leading zero; the length is judged on the data as given.
    if (data.size() != 11 && data.size() != 12) return std::unexpected(BarcodeEncodeError::InvalidLength);
    // With a leading 0, ean13_parity selects all L, so the left half is drawn from the L set only.
    std::string ean13 = "0";
    ean13.append(data);
    return encode_ean13(ean13);
}

Result encode_ean8(std::string_view data) {
    const auto digits = with_check_digit(data, 7);
    if (!digits) return std::unexpected(digits.error());
    const std::string& d = *digits;
    Modules out;
    // 3 + 28 + 5 + 28 + 3 modules; EAN-8 has no parity pattern, its left digits always use L.
    out.reserve(67);
    append_bits(out, "101");
    for (std::size_t i = 0; i < 4; ++i) append_bits(out, ean_l[static_cast<std::size_t>(d[i] - '0')]);
    append_bits(out, "01010");
    for (std::size_t i = 4; i < 8; ++i) append_bits(out, ean_r[static_cast<std::size_t>(d[i] - '0')]);
    append_bits(out, "101");
    return out;
}

// ---- Code 39 (ISO/IEC 16388): five bars and four spaces, three of them wide.
constexpr std::string_view code39_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
constexpr std::array<std::string_view, 44> code39_patterns = {
    "nnnwwnwnn", "wnnwnnnnw", "nnwwnnnnw", "wnwwnnnnn", "nnnwwnnnw", "wnnwwnnnn", "nnwwwnnnn", "nnnwnnwnw",
    "wnnwnnwnn", "nnwwnnwnn", "wnnnnwnnw", "nnwnnwnnw", "wnwnnwnnn", "nnnnwwnnw", "wnnnwwnnn", "nnwnwwnnn",
    "nnnnnwwnw", "wnnnnwwnn", "nnwnnwwnn", "nnnnwwwnn", "wnnnnnnww", "nnwnnnnww", "wnwnnnnwn", "nnnnwnnww",
    "wnnnwnnwn", "nnwnwnnwn", "nnnnnnwww", "wnnnnnwwn", "nnwnnnwwn", "nnnnwnwwn", "wwnnnnnnw", "nwwnnnnnw",
    "wwwnnnnnn", "nwnnwnnnw", "wwnnwnnnn", "nwwnwnnnn", "nwnnnnwnw", "wwnnnnwnn", "nwwnnnwnn", "nwnwnwnnn",
    "nwnwnnnwn", "nwnnnwnwn", "nnnwnwnwn", "nwnnwnwnn",
};
// The 43 data characters shared by Code 39 and Code 93, in value order.
constexpr std::string_view code39_data = code39_alphabet.substr(0, 43);
constexpr std::size_t code39_start_stop = 43;

Result encode_code39(std::string_view data) {
    // code39_data leaves out '*', so a '*' in the data is refused rather than drawn as an extra
    // start/stop.
    const auto values = symbol_values(data, code39_data);
    if (!values) return std::unexpected(values.error());
    Modules out;
    // Wide elements are two modules; one narrow space separates every character, start and stop
    // included, and no check character is added.
    append_narrow_wide(out, code39_patterns[code39_start_stop], 2);
    for (const std::size_t v : *values) {
        out.push_back(0);  // narrow gap between characters
        append_narrow_wide(out, code39_patterns[v], 2);
    }
    out.push_back(0);
    append_narrow_wide(out, code39_patterns[code39_start_stop], 2);
    return out;
}

// ---- Code 93 (AIM USS-93): values 0 to 42 are the data characters, 43 to 46 the
// shift characters (used here only as check values), then the start/stop character.
constexpr std::array<std::string_view, 48> code93_patterns = {
    "131112", "111213", "111312", "111411", "121113", "121212", "121311", "111114", "131211", "141111",
    "211113", "211212", "211311", "221112", "221211", "231111", "112113", "112212", "112311", "122112",
    "132111", "111123", "111222", "111321", "121122", "131121", "212112", "212211", "211122", "211221",
    "221121", "222111", "112122", "112221", "122121", "123111", "121131", "311112", "311211", "321111",
    "112131", "113121", "211131", "121221", "312111", "311121", "122211", "111141",
};
constexpr std::size_t code93_start_stop = 47;

Result encode_code93(std::string_view data) {
    // Both checks come from the same 43-character set as Code 39, so lowercase letters and '*' are
    // refused.
    auto checked = symbol_values(data, code39_data);
    if (!checked) return std::unexpected(checked.error());
    auto& values = *checked;
    // The order matters: C is pushed before K is computed, so K weighs C as its rightmost value.
    values.push_back(weighted_check(values, 20, 47));  // C
    values.push_back(weighted_check(values, 15, 47));  // K
    Modules out;
    // Unlike the other symbologies here, characters follow each other with no added gap.
    append_widths(out, code93_patterns[code93_start_stop]);
    for (const std::size_t v : values) append_widths(out, code93_patterns[v]);
    append_widths(out, code93_patterns[code93_start_stop]);
    out.push_back(1);  // termination bar
    return out;
}

// ---- Interleaved 2 of 5 (ISO/IEC 16390): five elements per digit, two of them wide.
constexpr std::array<std::string_view, 10> itf_patterns = {"nnwwn", "wnnnw", "nwnnw", "wwnnn", "nnwnw",
                                                           "wnwnn", "nwwnn", "nnnww", "wnnwn", "nwnwn"};

Result encode_itf(std::string_view data) {
    // symbol_values serves only to check 1 to 256 digits; an odd count gets a check digit appended
    // so digits pair up: "123" becomes "1236".
    if (const auto values = symbol_values(data, "0123456789"); !values) return std::unexpected(values.error());
    std::string digits(data);
    if (digits.size() % 2 == 1) digits += upc_check_digit(digits);
    Modules out;
    // Start is four narrow elements, bar-space-bar-space; wide elements here are three modules.
    append_narrow_wide(out, "nnnn", 3);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto bars = itf_patterns[static_cast<std::size_t>(digits[i] - '0')];
        const auto spaces = itf_patterns[static_cast<std::size_t>(digits[i + 1] - '0')];
        // Each pair is interleaved: the first digit's pattern gives the five bars, the second
        // digit's the five spaces between them.
        for (std::size_t k = 0; k < 5; ++k) {
            out.insert(out.end(), bars[k] == 'w' ? 3 : 1, 1);
            out.insert(out.end(), spaces[k] == 'w' ? 3 : 1, 0);
        }
    }
    // Stop: a wide bar, a narrow space and a narrow bar.
    append_narrow_wide(out, "wnn", 3);
    return out;
}

// ---- Codabar (AIM USS-Codabar): four bars and three spaces per character.
constexpr std::string_view codabar_alphabet = "0123456789-$:/.+ABCD";
constexpr std::array<std::string_view, 20> codabar_patterns = {
    "nnnnnww", "nnnnwwn", "nnnwnnw", "wwnnnnn", "nnwnnwn", "wnnnnwn", "nwnnnnw", "nwnnwnn", "nwwnnnn", "wnnwnnn",
    "nnnwwnn", "nnwwnnn", "wnnnwnw", "wnwnnnw", "wnwnwnn", "nnwnwnw", "nnwwnwn", "nwnwnnw", "nnnwnww", "nnnwwwn",
};

Result encode_codabar(std::string_view data) {
    // Nothing is added at either end: A to D are ordinary values anywhere in the data, and no
    // check character is computed.
    const auto values = symbol_values(data, codabar_alphabet);
    if (!values) return std::unexpected(values.error());
    Modules out;
    for (std::size_t i = 0; i < values->size(); ++i) {
        // One narrow space between characters, none before the first or after the last.
        if (i > 0) out.push_back(0);
        append_narrow_wide(out, codabar_patterns[(*values)[i]], 2);
    }
    return out;
}

// ---- Code 11 (USD-8): three bars and two spaces per character; value 10 is "-",
// the last pattern the start/stop character.
constexpr std::string_view code11_alphabet = "0123456789-";
constexpr std::array<std::string_view, 12> code11_patterns = {"nnnnw", "wnnnw", "nwnnw", "wwnnn", "nnwnw", "wnwnn",
                                                              "nwwnn", "nnnww", "wnnwn", "wnnnn", "nnwnn", "nnwwn"};
constexpr std::size_t code11_start_stop = 11;

Result encode_code11(std::string_view data) {
    auto checked = symbol_values(data, code11_alphabet);
    if (!checked) return std::unexpected(checked.error());
    auto& values = *checked;
    // C always; K only when the data exceeds 10 characters, computed over the data plus C.
    // Example: "12" gives C = 4 and no K.
    values.push_back(weighted_check(values, 10, 11));                     // C
    if (data.size() > 10) values.push_back(weighted_check(values, 9, 11));  // K
    Modules out;
    // Laid out like Code 39: start/stop, a narrow gap before each character and before the closing
    // start/stop.
    append_narrow_wide(out, code11_patterns[code11_start_stop], 2);
    for (const std::size_t v : values) {
        out.push_back(0);
        append_narrow_wide(out, code11_patterns[v], 2);
    }
    out.push_back(0);
    append_narrow_wide(out, code11_patterns[code11_start_stop], 2);
    return out;
}

}  // namespace

// Weights alternate 3 and 1 starting with 3 at the rightmost digit; the result tops the sum up to
// a multiple of 10. Example "1234567": 21+6+15+4+9+2+3 = 60, check '0'.
char upc_check_digit(std::string_view digits) {
    std::size_t sum = 0;
    std::size_t weight = 3;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += static_cast<std::size_t>(*it - '0') * weight;
        weight = 4 - weight;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::vector<std::uint8_t> code128_symbol_modules(const std::vector<std::uint8_t>& values) {
    Modules out;
    // Every pattern but the stop is six widths totalling 11 modules and the stop totals 13, hence
    // room for the data plus a check symbol and the stop.
    out.reserve(11 * values.size() + 24);
    std::size_t sum = 0;
    std::size_t weight = 1;  // the start symbol counts once, like the first data symbol
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values above 105 are drawn and weighted as 105, so no index reaches the stop pattern or
        // past the table.
        const std::size_t v = std::min<std::size_t>(values[i], code128_stop - 1);
        append_widths(out, code128_patterns[v]);
        sum = (sum + v * weight) % 103;  // reduced on the way: no overflow for any length
        // Weights run 1, 1, 2, 3, ... and wrap after 103, which equals 0 modulo 103. Example:
        // start B (104) then 'A' (33): 104 + 33 = 137, check 34.
        if (i > 0) weight = weight % 103 + 1;
    }
    // sum is below 103, so the check is always a data-value pattern.
    append_widths(out, code128_patterns[sum]);
    append_widths(out, code128_patterns[code128_stop]);
    return out;
}

std::expected<std::vector<std::uint8_t>, BarcodeEncodeError> encode_barcode_modules(Symbology symbology,
                                                                                     std::string_view data) {
    // UPC-E, and any value outside the listed cases, returns Unsupported.
    switch (symbology) {
        case Symbology::Code128: return encode_code128(data);
        case Symbology::Ean13: return encode_ean13(data);
        case Symbology::Ean8: return encode_ean8(data);
        case Symbology::Code39: return encode_code39(data);
        case Symbology::Code93: return encode_code93(data);
        case Symbology::UpcA: return encode_upca(data);
        case Symbology::UpcE: break;
        case Symbology::Itf: return encode_itf(data);
        case Symbology::Codabar: return encode_codabar(data);
        case Symbology::Code11: return encode_code11(data);
    }
    return std::unexpected(BarcodeEncodeError::Unsupported);
}

}  // namespace kelvanto
