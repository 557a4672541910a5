#include "image/codec_jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "image/codec_support.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

namespace {

// Most work all the scans together may ask for, in passes over every
// coefficient of every block (64 coefficients a block): a scan costs its blocks
// times the coefficients of its band, and its visit of each block as much again
// as JPEG_BLOCK_VISIT of them. Encoders code each coefficient once and refine it
// once or twice in about ten scans (libjpeg's own progression comes to about 5
// passes so counted); a file that refines it bit by bit, repeats a band (which
// libjpeg accepts without a word) or codes its bands one coefficient a scan may
// not buy more than this. As a progressive image's blocks are bounded by the
// memory its coefficients take, this bounds the time of any JPEG to a few
// seconds.
constexpr std::uint64_t JPEG_MAX_PASSES = 8;

// What a scan's visit of a block costs however narrow its band, in decoded
// coefficients: a scan of one coefficient takes about a quarter of the time of
// one of all 63 AC coefficients (measured with libjpeg-turbo 2.1 on bands that
// code nothing but zeros, its cheapest data). Without it, 500 scans of one
// coefficient each counted as fewer than 8 passes and cost 40 s.
constexpr std::uint64_t JPEG_BLOCK_VISIT = 24;

// Bytes of a file read at a time.
constexpr std::size_t JPEG_SOURCE_BUFFER_BYTES = 65536;

}  // namespace

namespace {

// Bytes walked between two questions whether the walk was given up.
constexpr std::uint64_t JPEG_WALK_CHECK_BYTES = 65536;

// Walks the markers of a stream from its start-of-image marker to its first
// frame header, or with `to_scan` on to its first scan header. Each byte is
// read once: a run of fill bytes a byte at a time, a segment by its header
// alone. Markers are found as libjpeg finds them, so that the headers read
// here are the ones it decodes by: any byte where a marker belongs ends the walk.
std::expected<JpegHeaders, std::string> walk_jpeg_markers(const ImageInput& input, bool to_scan,
                                                          const DecodeControl& control) {
    JpegHeaders headers;
    InputReader reader(input);
    // A frame header's fields and up to 255 components of 3 bytes.
    std::uint8_t b[6 + 3 * 255];
    // Whether `count` bytes could be read into b.
    auto read = [&](std::size_t count) -> std::expected<bool, std::string> {
        const auto n = reader.read(b, count);
        if (!n) return std::unexpected(n.error());
        headers.bytes_walked += *n;
        return *n == count;
    };
    auto ended = [&] {
        headers.end = std::min(reader.position(), input.size());
        return std::move(headers);
    };
    auto got = read(2);
    if (!got) return std::unexpected(got.error());
    if (!*got || b[0] != 0xFF || b[1] != 0xD8) return ended();
    std::uint64_t next_check = JPEG_WALK_CHECK_BYTES;
    auto given_up = [&] {
        if (headers.bytes_walked < next_check) return false;
        next_check = headers.bytes_walked + JPEG_WALK_CHECK_BYTES;
        return control.stopped();
    };
    bool after_ff = false;  // a 0xFF was read: a marker's code, or a fill byte, comes next
    for (;;) {
        if (given_up()) return std::unexpected(std::string(DECODE_CANCELLED));
        got = read(1);
        if (!got) return std::unexpected(got.error());
        if (!*got) return ended();
        const unsigned c = b[0];
        if (!after_ff || c == 0x00) {  // a stray byte, or a 0xFF that marks nothing
            if (c == 0xFF) {
                after_ff = true;
                continue;
            }
            headers.stray_after_frame = headers.frame.has_value();
            return ended();
        }
        if (c == 0xFF) {  // fill bytes, read up to the byte after them
            std::uint8_t run[256];
            for (;;) {
                if (given_up()) return std::unexpected(std::string(DECODE_CANCELLED));
                const std::uint64_t at = reader.position();
                const auto n = reader.read(run, sizeof run);
                if (!n) return std::unexpected(n.error());
                const auto* other = std::find_if(run, run + *n, [](std::uint8_t v) { return v != 0xFF; });
                const auto fill = static_cast<std::size_t>(other - run);
                headers.bytes_walked += fill;
                reader.seek(at + fill);
                if (fill < *n || *n == 0) break;
            }
            continue;
        }
        after_ff = false;
        const unsigned marker = c;
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9) return ended();  // the end, before any scan
        const std::uint64_t segment = reader.position();  // where its length begins
        got = read(2);
        if (!got) return std::unexpected(got.error());
        if (!*got) return ended();
        const std::uint64_t length = (std::uint64_t{b[0]} << 8) | b[1];
        if (length < 2) {  // a length that does not count itself: no marker follows where libjpeg reads one
            headers.stray_after_frame = headers.frame.has_value();
            return ended();
        }
        if (marker == 0xDA) {  // a scan: its number of components, when a frame came first
            if (!headers.frame) return ended();
            got = read(1);
            if (!got) return std::unexpected(got.error());
            if (*got && b[0] >= 1 && b[0] <= 4 && length == 6 + 2u * b[0]) headers.scan_components = b[0];
            return ended();
        }
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && headers.frame) return ended();  // a second frame header, which libjpeg refuses
        if (frame && length >= 8) {
            got = read(6);
            if (!got) return std::unexpected(got.error());
            if (!*got) return ended();
            JpegFrame f{static_cast<std::uint8_t>(marker), (std::uint32_t{b[3]} << 8) | b[4],
                        (std::uint32_t{b[1]} << 8) | b[2], b[5], {}};
            if (length == 8 + 3u * f.components) {
                got = read(3u * f.components);
                if (!got) return std::unexpected(got.error());
                if (!*got) return ended();
                for (unsigned i = 0; i < f.components; ++i)
                    f.sampling.push_back({static_cast<unsigned>(b[3 * i + 1] >> 4), b[3 * i + 1] & 15u});
            }
            headers.frame = std::move(f);
            if (!to_scan) return ended();
        }
        reader.seek(segment + length);
    }
}

}  // namespace

std::expected<std::optional<JpegFrame>, std::string> read_jpeg_frame(const ImageInput& input) {
    auto headers = walk_jpeg_markers(input, false, {});
    if (!headers) return std::unexpected(headers.error());
    return std::move(headers->frame);
}

std::expected<JpegHeaders, std::string> read_jpeg_headers(const ImageInput& input, const DecodeControl& control) {
    return walk_jpeg_markers(input, true, control);
}

std::uint64_t jpeg_frame_bytes(const JpegFrame& frame, bool every_coefficient) {
    if (frame.sampling.empty()) return 0;
    unsigned most_h = 1, most_v = 1;
    for (const JpegComponent& c : frame.sampling) {
        if (c.horizontal < 1 || c.horizontal > 4 || c.vertical < 1 || c.vertical > 4) return 0;
        most_h = std::max(most_h, c.horizontal);
        most_v = std::max(most_v, c.vertical);
    }
    auto blocks = [](std::uint64_t samples, unsigned factor, unsigned most) {
        return (samples * factor + most * DCTSIZE - 1) / (most * DCTSIZE);
    };
    auto round_up = [](std::uint64_t n, unsigned step) { return (n + step - 1) / step * step; };
    std::uint64_t bytes = std::uint64_t{frame.width} * frame.sampling.size() * most_v * 4;
    for (const JpegComponent& c : frame.sampling) {
        const std::uint64_t across = round_up(blocks(frame.width, c.horizontal, most_h), c.horizontal);
        const std::uint64_t down = round_up(blocks(frame.height, c.vertical, most_v), c.vertical);
        if (every_coefficient) bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
        bytes += across * DCTSIZE * c.vertical * DCTSIZE * 4;
    }
    return bytes;
}

namespace {

// The dimensions of the first frame header, read before the library sees the
// data: the library refuses dimensions above its own maximum with a text that
// names no limit. One channel for grey, three for anything else.
std::optional<std::string> check_jpeg_header(const ImageInput& input) {
    const auto frame = read_jpeg_frame(input);
    if (!frame) return frame.error();
    if (!*frame) return std::nullopt;  // the library refuses what has no frame
    return check_decode_limit((*frame)->width, (*frame)->height, (*frame)->components == 1 ? 1 : 3, 1);
}

// libjpeg reports a fatal error by calling back, and the callback may not
// return: it longjmps back to the session's jump buffer. The session and the
// functions that set that buffer hold nothing with a destructor.
struct JpegSession {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    // Data that ends early is read by libjpeg as the end of the image, with a
    // warning. A scan that needs bytes it does not have always fails; the end of
    // the data before the end-of-image marker fails where earlier scans or an
    // arithmetic decoder would leave the rest of the image invented (several
    // scans, arithmetic coding), and is harmless after one Huffman-coded scan
    // that had every byte it needed.
    bool end_is_fatal = false;
    std::uint64_t working_memory = 0;
    // A file is read through this source, a buffer at a time.
    jpeg_source_mgr source{};
    const ImageInput* input = nullptr;
    std::uint8_t* source_buffer = nullptr;
    std::size_t source_buffer_size = 0;
    std::uint64_t source_next = 0;  // the offset of the next read
    // The decode's caller, asked whether it still wants the picture.
    const DecodeControl* control = nullptr;
    // The scans counted so far, the coefficients they walk and the most they may.
    int counted_scan = 0;
    std::uint64_t work = 0;
    std::uint64_t work_bound = 0;
};

JpegSession& session_of(j_common_ptr info) { return *static_cast<JpegSession*>(info->client_data); }

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    JpegSession& s = session_of(info);
    if (info->err->msg_code == JERR_NO_BACKING_STORE) {
        // libjpeg would hold a progressive image's coefficients beyond its memory
        // bound in a temporary file, which it is not given.
        const auto* d = reinterpret_cast<j_decompress_ptr>(info);
        std::snprintf(s.message, sizeof s.message,
                      "JPEG of %u x %u pixels needs more than the %llu bytes of working memory held for it",
                      d->image_width, d->image_height, static_cast<unsigned long long>(s.working_memory));
    } else {
        info->err->format_message(info, s.message);
    }
    std::longjmp(s.jump, 1);
}

// libjpeg goes on after data it finds corrupt (a bad Huffman code, a scan
// that breaks the progression, bytes where a marker belongs), inventing what it
// could not read and paying for whatever the scans ask: every such warning
// fails the picture. Only warnings that say nothing of the pixels are let
// pass: an unknown Adobe transform code or JFIF revision, a bad ICC marker
// (the profile is not read), and an end without its end-of-image marker after
// one Huffman-coded scan that had every byte it needed.
void jpeg_warning(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    switch (info->err->msg_code) {
        case JWRN_ADOBE_XFORM:
        case JWRN_JFIF_MAJOR:
        case JWRN_BOGUS_ICC: return;
        case JWRN_JPEG_EOF:
            if (!session_of(info).end_is_fatal) return;
            break;
        default: break;
    }
    jpeg_fail(info);
}

// Blocks times coefficients for every coefficient of every block once.
std::uint64_t jpeg_one_pass(const jpeg_decompress_struct& d) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < d.num_components; ++c) blocks += std::uint64_t{d.comp_info[c].width_in_blocks} * d.comp_info[c].height_in_blocks;
    return blocks * DCTSIZE2;
}

// Ends the decode when its caller has given it up.
void jpeg_check_cancel(JpegSession& s) {
    if (s.control == nullptr || !s.control->stopped()) return;
    std::snprintf(s.message, sizeof s.message, "%s", DECODE_CANCELLED.data());
    std::longjmp(s.jump, 1);
}

// Called before each band of rows that a scan decodes, the first time with the
// scan's parameters in place and none of its data read, and before each band
// of rows that is output.
void jpeg_progress(j_common_ptr info) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(info);
    JpegSession& s = session_of(info);
    jpeg_check_cancel(s);
    if (d->input_scan_number == s.counted_scan) return;
    s.counted_scan = d->input_scan_number;
    std::uint64_t blocks = 0;
    for (int c = 0; c < d->comps_in_scan; ++c)
        blocks += std::uint64_t{d->cur_comp_info[c]->width_in_blocks} * d->cur_comp_info[c]->height_in_blocks;
    s.work += blocks * (static_cast<std::uint64_t>(std::max(d->Se - d->Ss + 1, 1)) + JPEG_BLOCK_VISIT);
    if (s.work > s.work_bound) {
        std::snprintf(s.message, sizeof s.message,
                      "JPEG scans ask for more work than %llu passes over every coefficient of the image",
                      static_cast<unsigned long long>(JPEG_MAX_PASSES));
        std::longjmp(s.jump, 1);
    }
}

// The next buffer of a file. Where it ends, the library is given an end-of-image
// marker and a warning, as its own file source does.
boolean jpeg_fill_input(j_decompress_ptr info) {
    JpegSession& s = session_of(reinterpret_cast<j_common_ptr>(info));
    jpeg_check_cancel(s);
    std::size_t read = 0;
    bool failed = false;
    {  // ended before the jump, which would skip its destructor
        const auto n = s.input->read_at(s.source_next, s.source_buffer, s.source_buffer_size);
        if (n) {
            read = *n;
        } else {
            std::snprintf(s.message, sizeof s.message, "%s", n.error().c_str());
            failed = true;
        }
    }
    if (failed) std::longjmp(s.jump, 1);
    std::size_t got = read;
    if (got == 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        s.source_buffer[0] = 0xFF;
        s.source_buffer[1] = JPEG_EOI;
        got = 2;
    }
    s.source_next += read;
    s.source.next_input_byte = s.source_buffer;
    s.source.bytes_in_buffer = got;
    return TRUE;
}

void jpeg_skip_input(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    JpegSession& s = session_of(reinterpret_cast<j_common_ptr>(info));
    const auto n = static_cast<std::uint64_t>(count);
    if (n <= s.source.bytes_in_buffer) {
        s.source.next_input_byte += n;
        s.source.bytes_in_buffer -= n;
        return;
    }
    s.source_next += n - s.source.bytes_in_buffer;  // read past without reading
    s.source.bytes_in_buffer = 0;
}

void jpeg_no_op(j_decompress_ptr) {}

// Reads the headers: from memory as it is, a file through the session's source.
// False with the message in the session on failure.
bool read_jpeg_header(JpegSession& s, const ImageInput& input) {
    if (setjmp(s.jump) != 0) return false;
    s.info.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = jpeg_fail;
    s.errors.emit_message = jpeg_warning;
    s.info.client_data = &s;
    jpeg_create_decompress(&s.info);
    s.created = true;
    if (const ImageBytes* bytes = input.memory()) {
        jpeg_mem_src(&s.info, bytes->data(), static_cast<unsigned long>(bytes->size()));
    } else {
        s.input = &input;
        s.source.init_source = jpeg_no_op;
        s.source.fill_input_buffer = jpeg_fill_input;
        s.source.skip_input_data = jpeg_skip_input;
        s.source.resync_to_restart = jpeg_resync_to_restart;
        s.source.term_source = jpeg_no_op;
        s.info.src = &s.source;
    }
    jpeg_read_header(&s.info, TRUE);
    return true;
}

// Where the decoded rows go: told the output size once decompression has
// started, then handed each row (1 sample per pixel for grey, 3 for colour).
struct JpegRowSink {
    virtual ~JpegRowSink() = default;
    virtual void start(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::uint8_t* row(std::uint32_t y) = 0;  // where row y is decoded
    virtual void done(std::uint32_t y) = 0;          // row y is complete
};

// Decodes the pixels a row at a time into `sink`. CMYK arrives in `cmyk_row`
// and is converted into the sink's row. False with the message in the session
// on failure. The sink's calls hold nothing that the error's jump would skip.
bool read_jpeg_pixels(JpegSession& s, JpegRowSink& sink, std::vector<std::uint8_t>& cmyk_row) {
    if (setjmp(s.jump) != 0) return false;
    s.progress.progress_monitor = jpeg_progress;
    s.info.progress = &s.progress;
    s.info.mem->max_memory_to_use = static_cast<long>(s.working_memory);
    s.end_is_fatal = jpeg_has_multiple_scans(&s.info) || s.info.arith_code;
    s.work_bound = JPEG_MAX_PASSES * jpeg_one_pass(s.info);
    jpeg_start_decompress(&s.info);
    const bool cmyk = s.info.out_color_space == JCS_CMYK;
    if (cmyk) cmyk_row.resize(std::size_t{s.info.output_width} * 4);
    sink.start(s.info.output_width, s.info.output_height);
    while (s.info.output_scanline < s.info.output_height) {
        const std::uint32_t y = s.info.output_scanline;
        std::uint8_t* out = sink.row(y);
        JSAMPROW row = cmyk ? cmyk_row.data() : out;
        if (jpeg_read_scanlines(&s.info, &row, 1) != 1) {
            std::snprintf(s.message, sizeof s.message, "JPEG data could not be decoded");
            return false;
        }
        if (cmyk) {
            // Adobe writes CMYK inverted, 255 meaning no ink: each colour is its
            // own value scaled by black's.
            auto scale = [](unsigned v, unsigned k) {
                const unsigned t = v * k + 128;
                return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
            };
            for (std::size_t x = 0; x < s.info.output_width; ++x) {
                const std::uint8_t* p = &cmyk_row[x * 4];
                out[x * 3] = scale(p[0], p[3]);
                out[x * 3 + 1] = scale(p[1], p[3]);
                out[x * 3 + 2] = scale(p[2], p[3]);
            }
        }
        sink.done(y);
    }
    // Reads on to the end-of-image marker, so that what a one-scan image holds
    // after its scan is judged like the rest.
    jpeg_finish_decompress(&s.info);
    return true;
}

// A JPEG session with its headers read and its output colour space chosen.
struct JpegStart {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 3;
};

std::optional<std::string> start_jpeg(JpegSession& s, const ImageInput& input, JpegStart& start) {
    if (auto err = check_jpeg_header(input)) return err;
    if (!read_jpeg_header(s, input)) return std::string(s.message);
    switch (s.info.jpeg_color_space) {
        case JCS_GRAYSCALE: start.channels = 1; break;
        case JCS_YCbCr:
        case JCS_RGB: s.info.out_color_space = JCS_RGB; break;
        case JCS_CMYK:
        case JCS_YCCK: s.info.out_color_space = JCS_CMYK; break;
        default: return "unsupported JPEG colour space";
    }
    start.width = s.info.image_width;
    start.height = s.info.image_height;
    if (auto err = check_decode_limit(start.width, start.height, start.channels, 1)) return err;
    return std::nullopt;
}

// The output size at the scale chosen. False with the message in the session on failure.
bool jpeg_output_size(JpegSession& s) {
    if (setjmp(s.jump) != 0) return false;
    jpeg_calc_output_dimensions(&s.info);
    return true;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t step) { return step == 0 ? n : (n + step - 1) / step * step; }

// libjpeg's own memory for decoding at the output scale chosen: every
// coefficient of the image when it has several scans (kept until the last
// one), and for any image a few rows of blocks per component with their
// context, the upsampled rows, and its tables (2 MiB stand for those).
std::uint64_t jpeg_library_bytes(JpegSession& s) {
    const jpeg_decompress_struct& d = s.info;
    const bool every_coefficient = jpeg_has_multiple_scans(&s.info) != 0;
    std::uint64_t bytes = 2u << 20;
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& comp = d.comp_info[c];
        const std::uint64_t across = round_up(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor));
        const std::uint64_t down = round_up(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor));
        if (every_coefficient) bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
        bytes += across * DCTSIZE * static_cast<std::uint64_t>(comp.v_samp_factor) * DCTSIZE * 4;
    }
    bytes += std::uint64_t{d.output_width} * static_cast<std::uint64_t>(d.num_components) *
             static_cast<std::uint64_t>(d.max_v_samp_factor) * 4;
    return bytes;
}

// Takes the decode's share once the scale is chosen: libjpeg's memory (which
// it is then held to), the rows the session reads into, and when `whole` the
// output's samples (none when rows are made grey as they come).
std::expected<DecodeBudget::Hold, std::string> hold_jpeg(JpegSession& s, const JpegStart& start,
                                                         const DecodeRequest& request, bool whole) {
    if (!jpeg_output_size(s)) return std::unexpected(std::string(s.message));
    s.working_memory = jpeg_library_bytes(s);
    const std::uint64_t row = std::uint64_t{s.info.output_width} * 4 * 2;  // a colour row and a CMYK one
    const std::uint64_t pixels =
        whole ? std::uint64_t{s.info.output_width} * s.info.output_height * start.channels : 0;
    return hold_for_decode(request, start.width, start.height, start.channels, 1, s.working_memory + row + pixels, false);
}

// A session with the buffer its file source reads into, ended with it.
struct JpegDecoding {
    JpegSession s;
    std::vector<std::uint8_t> source_buffer = std::vector<std::uint8_t>(JPEG_SOURCE_BUFFER_BYTES);
    JpegDecoding() {
        s.source_buffer = source_buffer.data();
        s.source_buffer_size = source_buffer.size();
    }
    ~JpegDecoding() {
        if (s.created) jpeg_destroy_decompress(&s.info);
    }
    JpegDecoding(const JpegDecoding&) = delete;
    JpegDecoding& operator=(const JpegDecoding&) = delete;
};

}  // namespace

DecodeResult decode_jpeg(const ImageInput& input, const DecodeRequest& request) {
    JpegDecoding decoding;
    JpegSession& s = decoding.s;
    s.control = &request.control;
    JpegStart start;
    if (auto err = start_jpeg(s, input, start)) return std::unexpected(*err);
    auto memory = hold_jpeg(s, start, request, true);
    if (!memory) return std::unexpected(memory.error());

    // Rows are decoded straight into the samples, reserved for the whole image.
    struct Samples final : JpegRowSink {
        std::vector<std::uint8_t> samples;
        std::size_t row_samples = 0;
        void start(std::uint32_t width, std::uint32_t) override { row_samples = std::size_t{width} * channels; }
        std::uint8_t* row(std::uint32_t) override { return append_samples(samples, row_samples); }
        void done(std::uint32_t) override {}
        unsigned channels = 3;
    } sink;
    sink.channels = start.channels;
    sink.samples.reserve(std::size_t{start.width} * start.height * start.channels);
    std::vector<std::uint8_t> cmyk_row;
    if (!read_jpeg_pixels(s, sink, cmyk_row)) return std::unexpected(std::string(s.message));
    return image_of(start.width, start.height, start.channels, std::move(sink.samples), std::move(*memory));
}

GreyResult decode_jpeg_grey(const ImageInput& input, const GreySizing& sizing, const DecodeRequest& request) {
    JpegDecoding decoding;
    JpegSession& s = decoding.s;
    s.control = &request.control;
    JpegStart start;
    if (auto err = start_jpeg(s, input, start)) return std::unexpected(*err);
    const PixelSize target = sizing(start.width, start.height);
    // libjpeg can leave out the finer frequencies of each 8 x 8 block and give
    // the picture at 1/2, 1/4 or 1/8 of its size for a fraction of the work
    // and memory: the smallest of those that still covers the target is taken.
    // A picture already at or below its target is decoded at its own size.
    auto covers = [&](std::uint32_t denominator) {
        return (start.width + denominator - 1) / denominator >= target.width &&
               (start.height + denominator - 1) / denominator >= target.height;
    };
    for (const std::uint32_t denominator : {8u, 4u, 2u}) {
        if (target.width < start.width && covers(denominator)) {
            s.info.scale_num = 1;
            s.info.scale_denom = denominator;
            break;
        }
    }
    const auto memory = hold_jpeg(s, start, request, false);
    if (!memory) return std::unexpected(memory.error());

    // Each row is made grey as it arrives, from one row of colour.
    struct Grey final : JpegRowSink {
        PixelSize target;
        unsigned channels = 3;
        std::optional<GreyRows> rows;
        std::vector<std::uint8_t> row_samples;
        void start(std::uint32_t width, std::uint32_t height) override {
            rows.emplace(PixelSize{width, height}, target);
            row_samples.resize(std::size_t{width} * channels);
        }
        std::uint8_t* row(std::uint32_t) override { return row_samples.data(); }
        void done(std::uint32_t y) override { rows->put(y, row_samples.data(), channels); }
    } sink;
    sink.target = target;
    sink.channels = start.channels;
    std::vector<std::uint8_t> cmyk_row;
    if (!read_jpeg_pixels(s, sink, cmyk_row)) return std::unexpected(std::string(s.message));
    if (!sink.rows) return GreyRows({start.width, start.height}, target).take();
    return std::move(*sink.rows).take();
}

}  // namespace kelvanto
