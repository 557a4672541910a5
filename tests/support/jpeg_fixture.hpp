#pragma once
// JPEG pictures made in memory with libjpeg for tests: any pixels in any of
// libjpeg's modes, and photograph-like pictures for tests of large ones.

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// `pixels` (interleaved, in `options.space`), width x height, encoded by libjpeg.
std::string jpeg_of(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                    const JpegOptions& options = {});

// A colour photograph-like JPEG (baseline, 4:2:0) of width x height pixels:
// smooth light across the frame, a few hard-edged shapes, no noise.
std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality = 90);

}  // namespace kelvanto::testing
