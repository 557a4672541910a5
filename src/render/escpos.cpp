#include "render/escpos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "base/debug_format.hpp"
#include "base/utf8.hpp"
#include "render/align_row.hpp"
#include "render/datetime.hpp"
#include "render/native_barcode.hpp"
#include "render/picture_job.hpp"
#include "render/text_wrap.hpp"

namespace kelvanto {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

void put_u16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put_align(Bytes& out, Align a) { put(out, {0x1B, 0x61, static_cast<std::uint8_t>(a)}); }

// Printable ASCII as its own byte, every other character as one "?".
void write_text(Bytes& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 0x20 ? c : static_cast<std::uint8_t>('?'));
            ++i;
        } else {
            out.push_back(static_cast<std::uint8_t>('?'));
            i += utf8::decode_at(text, i).length;
        }
    }
}

std::size_t joined_size(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    return size;
}

encode_error::Limit job_too_large() {
    return encode_error::Limit{"print job exceeds the limit of " + std::to_string(JOB_BYTE_LIMIT) + " bytes"};
}

encode_error::Limit too_much_paper() { return encode_error::Limit{paper_limit_text()}; }

// The rows a raster of w x h pixels prints with: none without pixels.
std::uint32_t raster_rows(const PosMetadata& metadata, std::uint32_t w, std::uint32_t h, const ImageWidth& width) {
    if (w == 0 || h == 0) return 0;
    return raster_output_size(metadata, w, h, width).height;
}

// Bytes of the GS v 0 images that write_raster_image sends for a raster of this size.
std::uint64_t raster_bytes(RasterSize size) {
    const std::uint64_t images = (std::uint64_t{size.height} + RASTER_MAX_ROWS - 1) / RASTER_MAX_ROWS;
    return (std::uint64_t{size.width} + 7) / 8 * size.height + images * 9;  // header and LF per image
}

class Encoding {
public:
    explicit Encoding(EscPosEncoder& enc)
        : enc_(enc),
          out_(enc.out),
          columns_(line_columns(enc.metadata)),
          dots_(printable_dots(enc.metadata)),
          pictures_(nullptr, enc.decode_pixel_limit) {}

    std::optional<EncodeError> block(const Block& b) {
        auto error = std::visit([this](const auto& blk) { return encode(blk); }, b);
        if (!error && paper_.over()) return too_much_paper();
        if (!error && full()) return job_too_large();
        return error;
    }

private:
    // Past a job limit no further line is written: the block ends with the
    // limit error, and a long text is not laid out to the last line first.
    bool full() const { return out_.size() > JOB_BYTE_LIMIT; }

    // Writes one line; false once the job is past its paper or its bytes.
    bool line(std::string_view prefix, std::string_view text, bool double_height = false) {
        if (full() || !paper_.text_line(double_height)) return false;
        write_text(out_, prefix);
        write_text_line(out_, text);
        return true;
    }

    // The lines of wrap_text(text, width), written as they are made.
    void wrapped(TextPieces text, std::size_t width, bool double_height = false) {
        for_each_wrapped_line(text, width, [this, double_height](std::string_view l) { return line({}, l, double_height); });
    }
    void wrapped(std::string_view text, std::size_t width) { wrapped(TextPieces(&text, 1), width); }

    // The job-size check of a raster of w x h pixels, made before it is scaled or drawn.
    std::optional<EncodeError> room_for_raster(std::uint32_t w, std::uint32_t h, const ImageWidth& width) const {
        if (w == 0 || h == 0) return std::nullopt;  // prints nothing
        const auto bytes = raster_bytes(raster_output_size(enc_.metadata, w, h, width));
        if (bytes > JOB_BYTE_LIMIT - std::min(out_.size(), JOB_BYTE_LIMIT)) return job_too_large();
        return std::nullopt;
    }

    // A block's text is wrapped from its spans as they stand: nothing of it is
    // copied whole, so a text past the paper's end costs no more than the lines
    // that fit.
    std::optional<EncodeError> encode(const block::Paragraph& p) {
        put_align(out_, p.align);
        wrapped(span_pieces(p.spans), columns_);
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::AlignedRow& r) {
        // The parts by side (left, centre, right), a later part of one side
        // replacing an earlier one.
        std::array<std::optional<std::vector<std::string_view>>, 3> sides;
        for (const auto& seg : r.segments) sides[static_cast<std::size_t>(seg.align)] = span_pieces(seg.spans);
        std::size_t bytes = 0;
        for (const auto& side : sides) {
            if (side) bytes += joined_size(*side);
        }
        // A character takes at most four bytes, so parts of more bytes than that
        // cannot share one line: each present, non-empty part goes on lines of its
        // own, as compose_aligned_row would put it, without being copied first.
        if (bytes > 4 * columns_) {
            for (std::size_t side = 0; side < sides.size(); ++side) {
                if (!sides[side] || joined_size(*sides[side]) == 0) continue;
                put_align(out_, static_cast<Align>(side));
                wrapped(*sides[side], columns_);
            }
            return std::nullopt;
        }
        const auto join = [](const std::optional<std::vector<std::string_view>>& side) -> std::optional<std::string> {
            if (!side) return std::nullopt;
            std::string text;
            for (const auto piece : *side) text.append(piece);
            return text;
        };
        for (const auto& line : compose_aligned_row(RowSides{join(sides[0]), join(sides[1]), join(sides[2])}, columns_)) {
            put_align(out_, line.align);
            wrapped(line.text, columns_);
        }
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::BulletList& l) {
        put_align(out_, l.align);
        for (const auto& item : l.items) {
            for_each_list_item_line(span_pieces(item.spans), columns_, item.level,
                                    [this](std::string_view prefix, std::string_view l) { return line(prefix, l); });
        }
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Heading& h) {
        const bool big = h.level == 1;
        const std::size_t width = heading_columns(h.level, columns_);
        put_align(out_, h.align);
        if (big) {
            put(out_, {0x1D, 0x21, 0x11});
        } else {
            put(out_, {0x1B, 0x45, 0x01});
        }
        wrapped(span_pieces(h.spans), width, big);
        if (big) {
            put(out_, {0x1D, 0x21, 0x00});
        } else {
            put(out_, {0x1B, 0x45, 0x00});
        }
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Rule&) {
        if (!paper_.text_line(false)) return too_much_paper();
        out_.insert(out_.end(), rule_columns(enc_.metadata), static_cast<std::uint8_t>('-'));
        out_.push_back(0x0A);
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Feed& f) {
        if (!paper_.feed(f.lines)) return too_much_paper();
        if (f.lines > 0) put(out_, {0x1B, 0x64, f.lines});
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Cut&) {
        if (!paper_.cut()) return too_much_paper();
        put(out_, {0x1D, 0x56, 0x42, 0x00});
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Image& img) {
        put_align(out_, img.align);
        const GreySizing sizing = paper_sizing(dots_, img.width);
        // A size printed before is printed again; a picture the job already knows
        // to be past its bound is refused before it is opened.
        const std::string named = job_picture_identity(img.source, enc_.image_base_dir);
        if (const auto size = pictures_.source_size(named)) {
            const PixelSize target = sizing(size->width, size->height);
            if (const auto kept = printed_.find({named, target}); kept != printed_.end())
                return print_again(kept->second);
            if (!pictures_.fits(*size)) return encode_error::Image{job_pixel_refusal(img.source, pictures_.limit())};
        }
        // Decoded straight to its printed size: a large photograph is never held
        // whole, in colour or grey. The job counts the decode by what it reads:
        // the file opened (its name may lead elsewhere by then) and the size its
        // header tells, before any pixel is decoded.
        JobDecode decode{named, std::nullopt};
        DecodeControl control;
        pictures_.count_as_read(control, sizing, decode);
        auto picture = load_grey_image_source(img.source, enc_.image_base_dir, sizing, enc_.download, control);
        if (!picture) return encode_error::Image{std::move(picture.error())};
        const std::uint32_t rows = raster_rows(enc_.metadata, picture->width, picture->height, img.width);
        if (!paper_.raster(rows)) return too_much_paper();
        if (auto err = room_for_raster(picture->width, picture->height, img.width)) return err;
        const std::size_t start = out_.size();
        write_raster_image(out_, enc_.metadata, *picture, img.width);
        printed_.emplace(std::pair{decode.identity, decode.target.value_or(PixelSize{})},
                         PrintedPicture{start, out_.size() - start, rows});
        return std::nullopt;
    }

    // A picture printed before in this job: where its raster bytes stand in the
    // output, and the rows they take.
    struct PrintedPicture {
        std::size_t offset = 0;
        std::size_t size = 0;
        std::uint32_t rows = 0;
    };

    // The raster of a picture printed before, copied from the output itself: the
    // job keeps no second copy of any picture.
    std::optional<EncodeError> print_again(const PrintedPicture& picture) {
        if (!paper_.raster(picture.rows)) return too_much_paper();
        if (picture.size > JOB_BYTE_LIMIT - std::min(out_.size(), JOB_BYTE_LIMIT)) return job_too_large();
        const std::size_t start = out_.size();
        out_.resize(start + picture.size);  // indices, not iterators: the buffer may move
        std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(picture.offset), picture.size,
                    out_.begin() + static_cast<std::ptrdiff_t>(start));
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Barcode& bc) {
        put_align(out_, bc.align);
        return bc.raster ? raster_barcode(bc) : native_barcode(bc);
    }

    std::optional<EncodeError> native_barcode(const block::Barcode& bc) {
        const auto checked = kelvanto::native_barcode(bc.symbology, bc.data, dots_);
        if (!checked) return encode_error::Barcode{checked.error()};
        if (!paper_.native_barcode(bc.height, bc.show_text)) return too_much_paper();
        put(out_, {0x1D, 0x68, bc.height});
        put(out_, {0x1D, 0x48, static_cast<std::uint8_t>(bc.show_text ? 0x02 : 0x00)});
        put(out_, {0x1D, 0x77, checked->module_dots});
        put(out_, {0x1D, 0x6B, checked->type, static_cast<std::uint8_t>(bc.data.size())});
        out_.insert(out_.end(), bc.data.begin(), bc.data.end());
        out_.push_back(0x0A);
        return std::nullopt;
    }

    std::optional<EncodeError> raster_barcode(const block::Barcode& bc) {
        // One row is drawn and scaled, then repeated. Height 0 still goes to the
        // generator, which refuses it.
        auto bitmap = render_barcode_bitmap(bc.symbology, bc.data, std::min<std::uint32_t>(bc.height, 1));
        if (!bitmap) return encode_error::Raster{std::move(bitmap.error())};
        if (!paper_.raster(bc.height)) return too_much_paper();
        GreyBitmap bars = stretch_to_paper(std::move(*bitmap), dots_);
        if (auto err = room_for_raster(bars.width, bc.height, image_width::Natural{})) return err;
        write_raster_image(out_, enc_.metadata, repeat_rows(std::move(bars), bc.height), image_width::Natural{});
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Qr& qr) {
        put_align(out_, qr.align);
        if (qr.raster) {
            auto bitmap = render_qr_bitmap(qr.data, qr.version, qr.ecc, qr.size);
            if (!bitmap) return encode_error::Raster{std::move(bitmap.error())};
            const auto rows = raster_rows(enc_.metadata, bitmap->width, bitmap->height, image_width::Natural{});
            if (!paper_.raster(rows)) return too_much_paper();
            if (auto err = room_for_raster(bitmap->width, bitmap->height, image_width::Natural{})) return err;
            write_raster_image(out_, enc_.metadata, *bitmap, image_width::Natural{});
            return std::nullopt;
        }
        const auto checked = native_qr(qr.data, qr.ecc, qr.size, dots_);
        if (!checked) return encode_error::Barcode{checked.error()};
        if (!paper_.native_qr(checked->dots)) return too_much_paper();
        const auto n = qr.data.size();  // at most 2,953 bytes: the length field holds it
        put(out_, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
        put(out_, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, qr.size});
        put(out_, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, static_cast<std::uint8_t>(0x30 + static_cast<int>(qr.ecc))});
        put(out_, {0x1D, 0x28, 0x6B});
        put_u16(out_, n + 3);
        put(out_, {0x31, 0x50, 0x30});
        out_.insert(out_.end(), qr.data.begin(), qr.data.end());
        put(out_, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
        out_.push_back(0x0A);
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Date& d) {
        put_align(out_, d.align);
        const std::optional<std::string_view> pattern =
            d.pattern ? std::optional<std::string_view>(*d.pattern) : std::nullopt;
        const auto text = enc_.fixed_time ? format_date(pattern, *enc_.fixed_time) : format_date(pattern);
        wrapped(text, columns_);
        return std::nullopt;
    }

    std::optional<EncodeError> encode(const block::Time& t) {
        put_align(out_, t.align);
        const auto text = enc_.fixed_time ? format_time(t.twelve_hour, *enc_.fixed_time) : format_time(t.twelve_hour);
        wrapped(text, columns_);
        return std::nullopt;
    }

    EscPosEncoder& enc_;
    Bytes& out_;
    std::size_t columns_;
    std::uint16_t dots_;
    PaperCount paper_;
    PictureJob pictures_;
    // By identity and printed size: the printed size decides the raster bytes.
    std::map<std::pair<std::string, PixelSize>, PrintedPicture> printed_;
};

}  // namespace

std::string debug_string(const EncodeError& e) {
    if (const auto* img = std::get_if<encode_error::Image>(&e)) return debug_case("Image", img->text);
    if (const auto* bc = std::get_if<encode_error::Barcode>(&e)) return debug_case("Barcode", bc->text);
    if (const auto* limit = std::get_if<encode_error::Limit>(&e)) return debug_case("Limit", limit->text);
    return "Raster(" + debug_string(std::get<encode_error::Raster>(e).error) + ")";
}

std::vector<std::string_view> span_pieces(const Spans& spans) {
    std::vector<std::string_view> pieces;
    pieces.reserve(spans.size());
    for (const auto& s : spans) {
        if (const auto* t = std::get_if<span::Text>(&s)) {
            pieces.push_back(t->text);
        } else if (const auto* c = std::get_if<span::Checkbox>(&s)) {
            pieces.push_back(c->checked ? "[x]" : "[ ]");
        } else if (std::holds_alternative<span::BoolParam>(s)) {
            pieces.push_back("[ ]");  // unresolved: prints as an empty box, like a missing value
        }
    }
    return pieces;
}

void write_text_line(std::vector<std::uint8_t>& out, std::string_view text) {
    write_text(out, text);
    out.push_back(0x0A);
}

void write_raster_image(std::vector<std::uint8_t>& out, const PosMetadata& metadata, const GreyBitmap& bitmap,
                        const ImageWidth& width) {
    if (bitmap.width == 0 || bitmap.height == 0) return;  // nothing to print
    const RasterSize size = raster_output_size(metadata, bitmap.width, bitmap.height, width);
    // A bitmap already at its printed size (a picture decoded to it) is not copied.
    std::optional<GreyBitmap> resized;
    if (size.width != bitmap.width || size.height != bitmap.height) resized = resize_nearest(bitmap, size.width, size.height);
    const GreyBitmap& scaled = resized ? *resized : bitmap;
    const std::size_t bytes_per_row = (static_cast<std::size_t>(size.width) + 7) / 8;
    for (std::uint32_t first = 0; first < size.height; first += RASTER_MAX_ROWS) {
        const std::uint32_t rows = std::min(RASTER_MAX_ROWS, size.height - first);
        put(out, {0x1D, 0x76, 0x30, 0x00});
        put_u16(out, bytes_per_row);
        put_u16(out, rows);
        const auto start = out.size();
        out.resize(start + bytes_per_row * rows, 0);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const auto* src = &scaled.pixels[static_cast<std::size_t>(first + y) * size.width];
            auto* dst = &out[start + y * bytes_per_row];
            for (std::uint32_t x = 0; x < size.width; ++x) {
                if (src[x] < RASTER_BLACK_THRESHOLD) dst[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        out.push_back(0x0A);
    }
}

bool PaperCount::add(std::uint64_t dots) {
    dots_ += dots;
    return !over();
}

bool PaperCount::text_line(bool double_height) { return add(double_height ? 2 * PAPER_LINE_DOTS : PAPER_LINE_DOTS); }

bool PaperCount::feed(std::uint8_t lines) { return add(std::uint64_t{lines} * PAPER_LINE_DOTS); }

bool PaperCount::raster(std::uint32_t rows) {
    const std::uint64_t images = (std::uint64_t{rows} + RASTER_MAX_ROWS - 1) / RASTER_MAX_ROWS;
    return add(rows + images * PAPER_LINE_DOTS);
}

bool PaperCount::native_barcode(std::uint8_t height, bool show_text) {
    return add(std::uint64_t{height} + (show_text ? PAPER_LINE_DOTS : 0) + PAPER_LINE_DOTS);
}

bool PaperCount::native_qr(std::uint32_t side) { return add(std::uint64_t{side} + PAPER_LINE_DOTS); }

bool PaperCount::cut() { return add(PAPER_CUT_DOTS); }

std::string paper_limit_text() {
    return "print job needs more than " + std::to_string(JOB_PAPER_LIMIT_DOTS / PAPER_DOTS_PER_MM / 1000) + " m of paper";
}

std::string download_limit_text(std::string_view source) {
    return "download " + std::string(source) + ": a document may download at most " +
           std::to_string(DOCUMENT_DOWNLOAD_LIMIT) + " images";
}

std::optional<std::string> download_limit_error(const Blocks& blocks) {
    std::set<std::string_view> urls;
    for (const auto& b : blocks) {
        const auto* img = std::get_if<block::Image>(&b);
        if (!img || !is_image_url(img->source)) continue;
        const std::string_view source = utf8::trim(img->source);
        if (urls.insert(source).second && urls.size() > DOCUMENT_DOWNLOAD_LIMIT) return download_limit_text(source);
    }
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_escpos(EscPosEncoder& encoder, const Blocks& blocks) {
    encoder.out.clear();
    // Checked before any block, so that nothing is downloaded for a job that cannot print.
    for (auto err : {line_width_error(encoder.metadata), download_limit_error(blocks)}) {
        if (err) return std::unexpected(encode_error::Limit{std::move(*err)});
    }
    encoder.out.reserve(4096);  // a typical receipt without images fits
    encoder.out.insert(encoder.out.end(), {0x1B, 0x40, 0x1B, 0x74, 0x00});  // initialise, character table 0
    Encoding encoding(encoder);
    for (const auto& b : blocks) {
        if (auto err = encoding.block(b)) {
            encoder.out.clear();
            return std::unexpected(std::move(*err));
        }
    }
    return std::move(encoder.out);
}

}  // namespace kelvanto
