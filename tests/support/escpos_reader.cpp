/*
 * Parses a byte stream of printer commands into a PrintedReceipt of text lines, feeds, cuts,
 * barcodes, QR codes and raster images, or into an error naming the first rejected command and its
 * offset. Reader walks the bytes once, keeping alignment, emphasis, size, barcode and QR settings
 * as state that each printed item copies when it is made. Printable bytes build a pending line
 * that a line feed closes, and commands other than ESC @ are refused while such a line is pending.
 * read_escpos runs a fresh Reader per call, and text_lines picks the text items back out.
 */
#include "support/escpos_reader.hpp"

#include <cstdio>

namespace kelvanto::testing {

// Keeps text items in print order, skipping feeds, cuts and graphics.
std::vector<std::string> PrintedReceipt::text_lines() const {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        if (const auto* t = std::get_if<PrintedText>(&item)) lines.push_back(t->text);
    }
    return lines;
}

namespace {

class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : b_(bytes) {}

    // Dispatches on each lead byte; an error carries `start`, the offset where the failing command
    // or byte began, not where parsing stopped inside it.
    std::expected<PrintedReceipt, std::string> run() {
        while (pos_ < b_.size()) {
            const auto start = pos_;
            const auto c = b_[pos_];
            std::string err;
            if (c == 0x1B) {
                err = esc();
            } else if (c == 0x1D) {
                err = gs();
            } else if (c == 0x0A) {
                ++pos_;
                // Each line feed yields an item, even with no text before it, so blank lines
                // appear as empty PrintedText entries.
                receipt_.items.push_back(PrintedText{text_, align_, bold_, double_size_});
                text_.clear();
            } else if (c >= 0x20 && c <= 0x7F) {
                text_.push_back(static_cast<char>(c));
                ++pos_;
            } else {
                err = "unexpected byte";
            }
            if (!err.empty()) return std::unexpected(describe(err, start));
        }
        // Text still pending at the end means the stream lacked its closing line feed.
        if (!text_.empty()) return std::unexpected(describe("text without a final line feed", pos_));
        return receipt_;
    }

private:
    std::string describe(const std::string& what, std::size_t at) const {
        char buf[96];
        // The byte shown is 0 when the offset is past the end, as for the missing-line-feed error.
        std::snprintf(buf, sizeof buf, " at offset %zu (byte 0x%02X)", at, at < b_.size() ? b_[at] : 0);
        return what + buf;
    }

    // True when n bytes, counted from the command's first byte, remain.
    bool need(std::size_t n) const { return pos_ + n <= b_.size(); }
    std::uint8_t at(std::size_t k) const { return b_[pos_ + k]; }

    // A graphic command's own trailing line feed belongs to it, not to the text.
    void take_trailing_lf() {
        if (pos_ < b_.size() && b_[pos_] == 0x0A) ++pos_;
    }

    std::string no_pending_text() const { return text_.empty() ? "" : "command inside a text line"; }

    std::string esc() {
        if (!need(2)) return "truncated ESC command";
        const auto cmd = at(1);
        if (cmd == '@') {
            // An ESC @ at offset 0 sets `initialised`; a later one fails only if the job began
            // with one, otherwise it is accepted and `initialised` stays false.
            if (pos_ != 0 && receipt_.initialised) return "ESC @ in the middle of a job";
            receipt_.initialised = pos_ == 0;
            pos_ += 2;
            return "";
        }
        if (!need(3)) return "truncated ESC command";
        const auto n = at(2);
        // Checked after ESC @ is handled, so only ESC @ may appear inside a text line.
        if (auto e = no_pending_text(); !e.empty()) return e;
        switch (cmd) {
            case 't': receipt_.code_table = n; break;
            case 'a':
                if (n > 2) return "invalid ESC a argument";
                align_ = n;
                break;
            case 'E':
                if (n > 1) return "invalid ESC E argument";
                bold_ = n == 1;
                break;
            // A feed is an item of its own, while t, a and E only change state used later.
            case 'd': receipt_.items.push_back(PrintedFeed{n}); break;
            default: return "unknown ESC command";
        }
        pos_ += 3;
        return "";
    }

    std::string gs() {
        if (!need(2)) return "truncated GS command";
        if (auto e = no_pending_text(); !e.empty()) return e;
        const auto cmd = at(1);
        switch (cmd) {
            case '!': {
                if (!need(3)) return "truncated GS !";
                // Only the sizes 0x00 and 0x11 are accepted; 0x11 turns on double size for later
                // text.
                if (at(2) != 0x00 && at(2) != 0x11) return "unexpected GS ! size";
                double_size_ = at(2) == 0x11;
                pos_ += 3;
                return "";
            }
            case 'V': {
                // Accepts only the four-byte form whose third byte is 66; the fourth byte is not
                // checked.
                if (!need(4) || at(2) != 66) return "unsupported GS V form";
                receipt_.items.push_back(PrintedCut{});
                pos_ += 4;
                return "";
            }
            case 'h': if (!need(3)) return "truncated GS h"; height_ = at(2); pos_ += 3; return "";
            case 'H': if (!need(3)) return "truncated GS H"; hri_ = at(2); pos_ += 3; return "";
            case 'w': if (!need(3)) return "truncated GS w"; module_width_ = at(2); pos_ += 3; return "";
            case 'k': return barcode();
            case '(': return qr();
            case 'v': return raster();
            default: return "unknown GS command";
        }
    }

    std::string barcode() {
        if (!need(4)) return "truncated GS k";
        const auto m = at(2);
        // Forms 65 to 73 carry a length byte; e.g. bytes 1D 6B 49 03 then three data bytes span 7
        // bytes in all.
        if (m < 65 || m > 73) return "GS k without a length byte";
        const std::size_t n = at(3);
        if (!need(4 + n)) return "GS k data shorter than its length byte";
        PrintedBarcode bc{m, std::string(b_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4),
                                         b_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4 + n)),
                          height_, hri_, module_width_, align_};
        receipt_.items.push_back(std::move(bc));
        pos_ += 4 + n;
        take_trailing_lf();
        return "";
    }

    std::string qr() {
        if (!need(7) || at(2) != 'k') return "unsupported GS ( command";
        // A little-endian length counting bytes from `cn` on, so the command spans 5 + len bytes;
        // a size command with len 3 is cn, fn and one parameter.
        const std::size_t len = at(3) | (at(4) << 8);
        if (len < 2 || !need(5 + len)) return "GS ( k shorter than its length field";
        const auto cn = at(5);
        const auto fn = at(6);
        if (cn != 49) return "GS ( k for a symbol other than QR";
        const auto* p = &b_[pos_ + 7];
        switch (fn) {
            case 65: if (len != 4) return "bad QR model length"; qr_.model = p[0]; break;
            case 67: if (len != 3) return "bad QR size length"; qr_.module_size = p[0]; break;
            case 69: if (len != 3) return "bad QR ecc length"; qr_.ecc = p[0]; break;
            case 80:
                if (p[0] != 48) return "bad QR store argument";
                // Stored data is what follows the 48 byte, len minus cn, fn and that byte.
                qr_.data.assign(reinterpret_cast<const char*>(p + 1), len - 3);
                break;
            case 81: {
                if (len != 3 || p[0] != 48) return "bad QR print command";
                // Prints a copy of the accumulated model, size, ecc and data; they stay set for
                // later prints.
                auto printed = qr_;
                printed.align = align_;
                receipt_.items.push_back(std::move(printed));
                pos_ += 5 + len;
                take_trailing_lf();
                return "";
            }
            default: return "unknown QR function";
        }
        pos_ += 5 + len;
        return "";
    }

    std::string raster() {
        if (!need(8) || at(2) != '0') return "unsupported GS v form";
        if (at(3) != 0) return "unexpected raster density";
        // Bytes per row and row count are little-endian 16-bit values, so the image is bpr*8
        // pixels wide.
        const std::size_t bpr = at(4) | (at(5) << 8);
        const std::size_t rows = at(6) | (at(7) << 8);
        if (bpr == 0 || rows == 0) return "empty raster header";
        if (!need(8 + bpr * rows)) return "raster data shorter than its header";
        PrintedRaster r;
        r.align = align_;
        r.bytes_per_row = static_cast<std::uint16_t>(bpr);
        r.bitmap.width = static_cast<std::uint32_t>(bpr * 8);
        r.bitmap.height = static_cast<std::uint32_t>(rows);
        // Pixels start white (255) and each set bit darkens one; the high bit is the leftmost
        // pixel, so a first data byte of 0x80 darkens only pixel 0 of row 0.
        r.bitmap.pixels.assign(bpr * 8 * rows, 255);
        const auto* data = &b_[pos_ + 8];
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < bpr * 8; ++x) {
                if (data[y * bpr + x / 8] & (0x80 >> (x % 8))) r.bitmap.pixels[y * bpr * 8 + x] = 0;
            }
        }
        receipt_.items.push_back(std::move(r));
        pos_ += 8 + bpr * rows;
        take_trailing_lf();
        return "";
    }

    const std::vector<std::uint8_t>& b_;
    std::size_t pos_ = 0;
    PrintedReceipt receipt_;
    std::string text_;
    std::uint8_t align_ = 0;
    bool bold_ = false;
    bool double_size_ = false;
    // Barcode settings used until GS h, GS H or GS w replace them.
    std::uint8_t height_ = 162;
    std::uint8_t hri_ = 0;
    std::uint8_t module_width_ = 3;
    PrintedQr qr_;
};

}  // namespace

std::expected<PrintedReceipt, std::string> read_escpos(const std::vector<std::uint8_t>& bytes) {
    return Reader(bytes).run();
}

}  // namespace kelvanto::testing
