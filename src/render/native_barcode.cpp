#include "render/native_barcode.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/utf8.hpp"
#include "render/barcode_1d.hpp"

namespace kelvanto {

namespace {

// Longest data the length byte of GS k can describe.
constexpr std::size_t MAX_DATA_BYTES = 255;

// The character at byte `pos` as a message shows it: printable ASCII in double
// quotes, a byte that is no UTF-8 as "byte 0xNN", anything else as U+XXXX.
std::string char_text(std::string_view data, std::size_t pos) {
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c > 0x20 && c < 0x7F) return std::string("\"") + static_cast<char>(c) + "\"";
    const auto decoded = utf8::decode_at(data, pos);
    char buf[16];
    if (decoded.ch == utf8::replacement_char && decoded.length == 1) {
        std::snprintf(buf, sizeof buf, "byte 0x%02X", static_cast<unsigned>(c));
    } else {
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(decoded.ch));
    }
    return buf;
}

// " (character n)": where byte `pos` stands, counted in characters from 1.
std::string position_text(std::string_view data, std::size_t pos) {
    return " (character " + std::to_string(utf8::char_index_of_byte(data, pos) + 1) + ")";
}

std::string cannot_encode(std::string_view what, std::string_view data, std::size_t pos) {
    return std::string(what) + " cannot encode " + char_text(data, pos) + position_text(data, pos);
}

// The first byte of `data` outside `alphabet`, or npos.
std::size_t first_outside(std::string_view data, std::string_view alphabet) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (alphabet.find(data[i]) == std::string_view::npos) return i;
    }
    return std::string_view::npos;
}

constexpr std::string_view digits = "0123456789";
constexpr std::string_view code39_set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ -.$/+%";
constexpr std::string_view codabar_set = "0123456789-$:/.+ABCD";
// Codabar characters drawn with three wide elements; the others have two.
constexpr std::string_view codabar_three_wide = ":/.+ABCD";

// ---- Code 128

enum class CodeSet : std::uint8_t { A, B, C };

char set_letter(CodeSet set) { return set == CodeSet::A ? 'A' : set == CodeSet::B ? 'B' : 'C'; }

std::string set_name(CodeSet set) { return std::string("CODE128 code set ") + set_letter(set); }

// The value of a data byte in a code set; none when the set does not hold it.
std::optional<std::uint8_t> code128_value(CodeSet set, unsigned char c) {
    switch (set) {
        case CodeSet::A:
            if (c < 0x20) return static_cast<std::uint8_t>(c + 64);
            if (c < 0x60) return static_cast<std::uint8_t>(c - 32);
            return std::nullopt;
        case CodeSet::B:
            if (c >= 0x20 && c < 0x80) return static_cast<std::uint8_t>(c - 32);
            return std::nullopt;
        case CodeSet::C:
            // One symbol per digit pair, sent as the pair's value. Values below 32
            // are control bytes: refused, so that a printer reading them otherwise
            // cannot take them for commands.
            if (c >= 0x20 && c < 100) return c;
            return std::nullopt;
    }
    return std::nullopt;
}

constexpr std::uint8_t CODE_C = 99;
constexpr std::uint8_t CODE_B = 100;  // FNC4 in code set B
constexpr std::uint8_t CODE_A = 101;  // FNC4 in code set A
constexpr std::uint8_t FNC1 = 102;
constexpr std::uint8_t FNC2 = 97;
constexpr std::uint8_t FNC3 = 96;
constexpr std::uint8_t SHIFT = 98;
constexpr std::uint8_t START_A = 103;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> native_code128_values(std::string_view data) {
    if (data.size() < 2 || data[0] != '{' || data[1] < 'A' || data[1] > 'C') {
        return std::unexpected("CODE128 data must start with its code set: {A, {B or {C");
    }
    auto set = static_cast<CodeSet>(data[1] - 'A');
    std::vector<std::uint8_t> values{static_cast<std::uint8_t>(START_A + static_cast<int>(set))};
    values.reserve(data.size());
    for (std::size_t i = 2; i < data.size();) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c != '{') {
            const auto v = code128_value(set, c);
            if (!v) return std::unexpected(cannot_encode(set_name(set), data, i));
            values.push_back(*v);
            i += 1;
            continue;
        }
        if (i + 1 == data.size()) return std::unexpected("CODE128 data ends in a lone \"{\"");
        const char code = data[i + 1];
        const std::string code_text = std::string("\"{") + code + "\"";
        const std::string at = position_text(data, i);
        auto refuse_here = [&] { return std::unexpected(set_name(set) + " cannot encode " + code_text + at); };
        switch (code) {
            case 'A':
            case 'B':
            case 'C': {
                const auto to = static_cast<CodeSet>(code - 'A');
                if (to == set) return std::unexpected(set_name(set) + " is selected already: " + code_text + at);
                values.push_back(to == CodeSet::A ? CODE_A : to == CodeSet::B ? CODE_B : CODE_C);
                set = to;
                i += 2;
                break;
            }
            case 'S': {
                if (set == CodeSet::C) return refuse_here();
                // The one character after it is read in the other of A and B.
                const CodeSet other = set == CodeSet::A ? CodeSet::B : CodeSet::A;
                if (i + 2 == data.size()) return std::unexpected("CODE128 data ends after \"{S\"");
                const auto next = static_cast<unsigned char>(data[i + 2]);
                std::optional<std::uint8_t> v;
                std::size_t taken = 1;
                if (next == '{' && i + 3 < data.size() && data[i + 3] == '{') {
                    v = code128_value(other, '{');
                    taken = 2;
                } else if (next != '{') {
                    v = code128_value(other, next);
                }
                if (!v) return std::unexpected(cannot_encode(set_name(other), data, i + 2));
                values.push_back(SHIFT);
                values.push_back(*v);
                i += 2 + taken;
                break;
            }
            case '1': values.push_back(FNC1); i += 2; break;
            case '2':
            case '3':
            case '4':
                if (set == CodeSet::C) return refuse_here();
                values.push_back(code == '2' ? FNC2 : code == '3' ? FNC3 : set == CodeSet::A ? CODE_A : CODE_B);
                i += 2;
                break;
            case '{': {
                const auto v = code128_value(set, '{');
                if (!v) return std::unexpected(cannot_encode(set_name(set), data, i));
                values.push_back(*v);
                i += 2;
                break;
            }
            default: {
                const auto shown = static_cast<unsigned char>(code) > 0x20 && static_cast<unsigned char>(code) < 0x7F
                                       ? code_text
                                       : "\"{\" followed by " + char_text(data, i + 1);
                return std::unexpected("CODE128 has no code " + shown + at + "; a brace is written {{");
            }
        }
    }
    return values;
}

std::string native_barcode_data_error(Symbology symbology, std::string_view data) {
    std::string_view alphabet;
    switch (symbology) {
        case Symbology::Code128: {
            const auto values = native_code128_values(data);
            return values ? std::string() : values.error();
        }
        case Symbology::Ean13:
        case Symbology::Ean8:
        case Symbology::UpcA:
        case Symbology::UpcE:
        case Symbology::Itf: alphabet = digits; break;
        case Symbology::Code39: alphabet = code39_set; break;
        case Symbology::Codabar: alphabet = codabar_set; break;
        case Symbology::Code93:
        case Symbology::Code11: return std::string(symbology_display_name(symbology)) + " requires RASTER mode";
    }
    const std::size_t bad = first_outside(data, alphabet);
    if (bad == std::string_view::npos) return {};
    return cannot_encode(symbology_display_name(symbology), data, bad);
}

std::uint32_t native_barcode_modules(Symbology symbology, std::string_view data) {
    if (!native_barcode_data_error(symbology, data).empty()) return 0;
    const auto n = static_cast<std::uint32_t>(data.size());
    constexpr std::uint32_t W = NATIVE_WIDE_MODULES;
    std::uint32_t modules = 0;
    switch (symbology) {
        case Symbology::Code128:
            // Every symbol 11 modules, the check symbol too; the stop pattern 13.
            modules = 11 * (static_cast<std::uint32_t>(native_code128_values(data)->size()) + 1) + 13;
            break;
        case Symbology::Ean13:
        case Symbology::UpcA: modules = 95; break;
        case Symbology::Ean8: modules = 67; break;
        case Symbology::UpcE: modules = 51; break;
        case Symbology::Code39:
            // The printer adds "*" at both ends; six narrow and three wide elements
            // per character, a narrow gap between characters.
            modules = (n + 2) * (6 + 3 * W) + (n + 1);
            break;
        case Symbology::Itf:
            // Start four narrow; a digit pair six narrow and four wide; stop wide, narrow, narrow.
            modules = 4 + n / 2 * (6 + 4 * W) + W + 2;
            break;
        case Symbology::Codabar: {
            // Seven elements per character, two or three of them wide; a narrow gap between.
            for (const char c : data) modules += codabar_three_wide.find(c) == std::string_view::npos ? 5 + 2 * W : 4 + 3 * W;
            modules += n > 0 ? n - 1 : 0;
            break;
        }
        case Symbology::Code93:
        case Symbology::Code11: return 0;
    }
    return modules;
}

namespace {

// The UPC-A number, without its check digit, that a UPC-E symbol of this number
// system and six digits stands for: the zeros the short form leaves out put
// back where its last digit says.
std::string upc_e_expanded(char number_system, std::string_view six) {
    std::string a(1, number_system);
    const char last = six[5];
    switch (last) {
        case '0':
        case '1':
        case '2': a.append(six.substr(0, 2)).append(1, last).append("0000").append(six.substr(2, 3)); break;
        case '3': a.append(six.substr(0, 3)).append("00000").append(six.substr(3, 2)); break;
        case '4': a.append(six.substr(0, 4)).append("00000").append(six.substr(4, 1)); break;
        default: a.append(six.substr(0, 5)).append("0000").append(1, last); break;
    }
    return a;
}

// The check digit that digits given with theirs must end in, by the one rule of
// EAN and UPC: EAN-13 of 13 digits, EAN-8 of 8, UPC-A of 12, and UPC-E of 8 (number
// system, six digits, check digit) by the UPC-A number it stands for. None for
// data without a check digit, which the printer adds itself.
std::optional<char> expected_check_digit(Symbology symbology, std::string_view digits) {
    const std::size_t n = digits.size();
    switch (symbology) {
        case Symbology::Ean13: if (n == 13) return upc_check_digit(digits.substr(0, 12)); break;
        case Symbology::Ean8: if (n == 8) return upc_check_digit(digits.substr(0, 7)); break;
        case Symbology::UpcA: if (n == 12) return upc_check_digit(digits.substr(0, 11)); break;
        case Symbology::UpcE: if (n == 8) return upc_check_digit(upc_e_expanded(digits[0], digits.substr(1, 6))); break;
        default: break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<NativeBarcode, std::string> native_barcode(Symbology symbology, std::string_view data,
                                                         std::uint16_t paper_dots) {
    const auto n = data.size();
    const std::string name(symbology_display_name(symbology));
    NativeBarcode out;
    const char* refusal = nullptr;
    switch (symbology) {
        case Symbology::Code128: out.type = 0x49; break;
        case Symbology::Ean13: out.type = 0x43; if (n != 12 && n != 13) refusal = "EAN13 requires 12-13 digits"; break;
        case Symbology::Ean8: out.type = 0x44; if (n != 7 && n != 8) refusal = "EAN8 requires 7-8 digits"; break;
        case Symbology::Code39: out.type = 0x45; if (n == 0) refusal = "CODE39 data is empty"; break;
        case Symbology::UpcA: out.type = 0x41; if (n != 11 && n != 12) refusal = "UPC-A requires 11-12 digits"; break;
        case Symbology::UpcE: out.type = 0x42; if (n < 6 || n > 8) refusal = "UPC-E requires 6-8 digits"; break;
        case Symbology::Itf: out.type = 0x46; if (n % 2 != 0) refusal = "ITF requires even digit count"; break;
        case Symbology::Codabar: out.type = 0x47; if (n == 0) refusal = "CODABAR data is empty"; break;
        case Symbology::Code93:
        case Symbology::Code11: return std::unexpected(name + " requires RASTER mode");
    }
    if (refusal) return std::unexpected(refusal);
    // The length byte cannot describe more; a wrapped length would print garbage.
    if (n > MAX_DATA_BYTES) return std::unexpected(name + " data exceeds 255 bytes");
    if (auto error = native_barcode_data_error(symbology, data); !error.empty()) return std::unexpected(std::move(error));
    // A given check digit is printed as given: a wrong one makes a symbol that
    // scanners refuse, or read as another number.
    if (const auto expected = expected_check_digit(symbology, data); expected && data.back() != *expected) {
        return std::unexpected(name + " check digit should be " + *expected + ", not " + data.back());
    }
    const std::uint32_t modules = native_barcode_modules(symbology, data);
    for (std::uint32_t module = NATIVE_MODULE_DOTS; module >= NATIVE_MIN_MODULE_DOTS; --module) {
        if (modules * module <= paper_dots) {
            out.module_dots = static_cast<std::uint8_t>(module);
            out.dots = modules * module;
            return out;
        }
    }
    return std::unexpected(name + " is " + std::to_string(modules * NATIVE_MIN_MODULE_DOTS) + " dots wide at " +
                           std::to_string(NATIVE_MIN_MODULE_DOTS) + " dots per module; the paper holds " +
                           std::to_string(paper_dots) + ". Use RASTER or shorter data");
}

namespace {

// Bytes a QR code holds in byte mode, by level (L, M, Q, H) and version 1 to 40:
// its data codewords less the mode indicator and the character count (8 bits up
// to version 9, 16 from version 10), in whole bytes.
constexpr std::uint16_t qr_byte_capacities[4][40] = {
    {17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367, 425, 458, 520, 586, 644, 718, 792, 858,
     929, 1003, 1091, 1171, 1273, 1367, 1465, 1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953},
    {14, 26, 42, 62, 84, 106, 122, 152, 180, 213, 251, 287, 331, 362, 412, 450, 504, 560, 624, 666,
     711, 779, 857, 911, 997, 1059, 1125, 1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331},
    {11, 20, 32, 46, 60, 74, 86, 108, 130, 151, 177, 203, 241, 258, 292, 322, 364, 394, 442, 482,
     509, 565, 611, 661, 715, 751, 805, 868, 908, 982, 1030, 1112, 1168, 1228, 1283, 1351, 1423, 1499, 1579, 1663},
    {7, 14, 24, 34, 44, 58, 64, 84, 98, 119, 137, 155, 177, 194, 220, 250, 280, 310, 338, 382,
     403, 439, 461, 511, 535, 593, 625, 658, 698, 742, 790, 842, 898, 958, 983, 1051, 1093, 1139, 1219, 1273},
};

char level_letter(QrEcc level) { return "LMQH"[static_cast<std::size_t>(level) & 3]; }

}  // namespace

std::size_t qr_byte_capacity(std::uint8_t version, QrEcc level) {
    const std::size_t v = std::clamp<std::size_t>(version, 1, 40);
    return qr_byte_capacities[static_cast<std::size_t>(level) & 3][v - 1];
}

std::expected<NativeQr, std::string> native_qr(std::string_view data, QrEcc level, std::uint8_t size,
                                               std::uint16_t paper_dots) {
    NativeQr out;
    for (std::uint8_t v = 1; v <= 40 && out.version == 0; ++v) {
        if (data.size() <= qr_byte_capacity(v, level)) out.version = v;
    }
    if (out.version == 0) {
        return std::unexpected("QR data of " + std::to_string(data.size()) + " bytes exceeds the " +
                               std::to_string(qr_byte_capacity(40, level)) + " bytes a QR code holds at level " +
                               level_letter(level));
    }
    out.dots = (17u + 4u * out.version) * size;
    if (out.dots > paper_dots) {
        return std::unexpected("QR code is " + std::to_string(out.dots) + " dots wide (version " +
                               std::to_string(out.version) + " at " + std::to_string(size) +
                               " dots per module); the paper holds " + std::to_string(paper_dots) +
                               ". Use a smaller size, RASTER or shorter data");
    }
    return out;
}

}  // namespace kelvanto
