#include "image/codec_gif.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "image/codec_support.hpp"

namespace kelvanto {

namespace {

struct GifInput {
    ImageBytes bytes;
    std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* dest, int length) {
    auto& in = *static_cast<GifInput*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), in.bytes.size() - in.pos);
    std::memcpy(dest, in.bytes.data() + in.pos, n);
    in.pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// giflib reports a read past the end of the data as a failed read, or not at all.
std::string gif_error(const GifFileType* gif, int code) {
    const auto& in = *static_cast<const GifInput*>(gif->UserData);
    if (in.pos == in.bytes.size() && (code == D_GIF_SUCCEEDED || code == D_GIF_ERR_READ_FAILED)) return "GIF data is truncated";
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "invalid GIF data";
}

}  // namespace

DecodeResult decode_gif(ImageBytes bytes, const DecodeRequest& request) {
    GifInput input{bytes};
    int open_error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, gif_read, &open_error));
    if (!gif) {
        const char* text = GifErrorString(open_error);
        return std::unexpected(input.pos == bytes.size() ? "GIF data is truncated" : text != nullptr ? text : "invalid GIF data");
    }
    const int sw = gif->SWidth, sh = gif->SHeight;
    if (auto err = check_decode_limit(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), 4, 1))
        return std::unexpected(*err);

    // Extensions up to the first image; the last graphic control block before
    // it names the transparent colour.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == TERMINATE_RECORD_TYPE) return std::unexpected("GIF file holds no image");
        if (type != EXTENSION_RECORD_TYPE) continue;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            GraphicsControlBlock control{};
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
        }
        while (block != nullptr)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
    const GifImageDesc frame = gif->Image;
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0 || frame.Left > sw - frame.Width ||
        frame.Top > sh - frame.Height)
        return std::unexpected("GIF frame lies outside the logical screen");
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return std::unexpected("GIF image has no colour table");

    // The frame's LZW codes follow. A code of w bits (w from 1 to 12) stands for
    // at most min(2^w, 4096) pixels: the string of dictionary entry k is at most
    // k - clear code long, as each entry adds one pixel to an earlier code. The
    // most pixels per bit is thus 4096 / 12, so a byte gives at most
    // 8 * 4096 / 12 pixels: fewer bytes than pixels * 3 / 8192 cannot hold the frame.
    const std::uint64_t frame_pixels = std::uint64_t(frame.Width) * std::uint64_t(frame.Height);
    if (frame_pixels * 3 > std::uint64_t{bytes.size() - input.pos} * 8192)
        return std::unexpected(too_short("GIF image", static_cast<std::uint64_t>(frame.Width),
                                         static_cast<std::uint64_t>(frame.Height)));

    // The whole logical screen is the image, so it is allocated at once; the
    // frame's rows are written into it as they decode.
    // The canvas, a row of the frame, and giflib's decoder (its LZW tables and colour maps).
    auto memory = hold_for_decode(request, static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), 4, 1,
                                  static_cast<std::uint64_t>(frame.Width) * sizeof(GifPixelType) + 65536);
    if (!memory) return std::unexpected(memory.error());
    std::vector<std::uint8_t> canvas(std::size_t(sw) * std::size_t(sh) * 4);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto draw = [&](int y) {
        std::uint8_t* out = &canvas[(std::size_t(frame.Top + y) * std::size_t(sw) + std::size_t(frame.Left)) * 4];
        for (int x = 0; x < frame.Width; ++x, out += 4) {
            const int index = line[static_cast<std::size_t>(x)];
            // The transparent colour, and indexes past the table, leave the canvas as it is.
            if (index == transparent || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            out[0] = c.Red;
            out[1] = c.Green;
            out[2] = c.Blue;
            out[3] = 255;
        }
    };
    // Interlaced frames store every 8th row from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1.
    static constexpr int pass_start[] = {0, 4, 2, 1}, pass_step[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && frame.Width > 0; ++pass) {
        const int start = frame.Interlace ? pass_start[pass] : 0, step = frame.Interlace ? pass_step[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
            draw(y);
        }
    }

    const int background = gif->SBackGroundColor;
    if (background > 0 && gif->SColorMap != nullptr && background < gif->SColorMap->ColorCount) {
        const GifColorType& c = gif->SColorMap->Colors[background];
        for (int y = 0; y < sh; ++y) {
            if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
            for (int x = 0; x < sw; ++x) {
                if (y >= frame.Top && y < frame.Top + frame.Height && x >= frame.Left && x < frame.Left + frame.Width) continue;
                std::uint8_t* out = &canvas[(std::size_t(y) * std::size_t(sw) + std::size_t(x)) * 4];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
                out[3] = 255;
            }
        }
    }
    return image_of(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), 4, std::move(canvas), std::move(*memory));
}

}  // namespace kelvanto
