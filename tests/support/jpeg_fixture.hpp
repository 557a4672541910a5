#pragma once
// JPEG pictures made in memory with libjpeg for tests: any pixels in any of
// libjpeg's modes, and photograph-like pictures for tests of large ones.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace kelvanto::testing {

struct JpegOptions {
    J_COLOR_SPACE space = JCS_RGB;  // of the pixels: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    int quality = 100;
    bool full_chroma = true;  // every component at full resolution; false: libjpeg's 4:2:0
    bool progressive = false;
    bool arithmetic = false;
    unsigned restart_rows = 0;
    std::vector<jpeg_scan_info> scans;  // a scan script of its own, when not empty
};

// A picture of width x height pixels encoded by libjpeg, its rows given one at
// a time: `fill_row`(y, row) sets the interleaved samples (in `options.space`)
// of row y, so that a large picture is never held whole.
std::string jpeg_of_rows(std::uint32_t width, std::uint32_t height, const JpegOptions& options,
                         const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill_row);

// `pixels` (interleaved, in `options.space`), width x height, encoded by libjpeg.
std::string jpeg_of(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                    const JpegOptions& options = {});

// One scan of a progressive grey JPEG: its spectral band (Ss to Se, 0 to 0 for
// the DC coefficients) and its successive approximation (Ah, Al).
struct ProgressiveScan {
    int first = 0, last = 63;  // Ss, Se
    int high = 0, low = 0;     // Ah, Al
};

// A progressive grey JPEG of width x height pixels (8-bit, one component)
// written here byte by byte, not by libjpeg, which refuses to write scripts
// that break the rules: every scan codes nothing but zeros, a DC scan at one
// bit per block, an AC scan as runs of up to 32767 empty blocks (a few bytes
// per scan whatever the size). The scans need not make sense: a refinement
// without its first scan, or the same band again and again.
std::string progressive_runs_jpeg(std::uint16_t width, std::uint16_t height, const std::vector<ProgressiveScan>& scans);

// A large grey picture that is cheap to make and slow to decode: a progressive
// JPEG of side x side pixels (progressive_runs_jpeg, about half a megabyte at
// 16384) whose AC band is sent coarsest first and refined `refinements` times,
// each scan a pass of libjpeg over every coefficient. At 16384 x 16384 and 4
// refinements it decodes, mid-grey, in about 2 s (Release), its coefficients
// holding most of the process's decode budget meanwhile; past 4 refinements
// the decode is refused for its work once the scans within the bound are
// decoded.
std::string refined_progressive_jpeg(std::uint16_t side, int refinements);

// A colour photograph-like JPEG (baseline, 4:2:0) of width x height pixels:
// smooth light across the frame, a few hard-edged shapes, no noise.
std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality = 90);

}  // namespace kelvanto::testing
