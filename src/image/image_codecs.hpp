#pragma once
// The decoders that Debian's image libraries do the work for. Images come from
// strangers, so every decoder here, before it allocates any pixel:
//  - checks the decoding limit against the dimensions its header declares, and
//  - refuses data too short for those dimensions: where the size of the pixel
//    data follows from the header (uncompressed BMP, TGA and TIFF), data
//    shorter than that; where only a lower bound follows from the most a
//    compressed byte can expand to (PNG, GIF, QOI, RLE TGA), data below that
//    bound; Radiance HDR rows are walked as they will be read.
// Truncated or corrupt data ends in one error text, never in a partly grey
// image. Where the library writes into memory given to it, it writes straight
// into the samples of the result, which grow a band of rows at a time, so that
// data ending early never touches memory it does not fill.

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// PNG (libspng), every colour type, depth and interlacing: grey, grey + alpha,
// RGB or RGBA as stored, a palette as RGB; a tRNS chunk adds alpha to grey, RGB
// and palette images. Bit depths below 8 are scaled to 8 bits, 16 stays 16.
DecodeResult decode_png(ImageBytes bytes);
// The same picture grey at the size `sizing` chooses (GreyRows): the rows of a
// non-interlaced image are made grey as they are decoded, without a full-size
// copy; an interlaced one is decoded whole first.
GreyResult decode_png_grey(ImageBytes bytes, const GreySizing& sizing);

// JPEG (libjpeg): 1 channel for grey, 3 for colour (CMYK converted to RGB), 8
// bits. Fails when the data ends before the image is complete, on more than
// 500 scans, and when a progressive image would need more working memory than
// the decoding limit leaves beside its pixels.
DecodeResult decode_jpeg(ImageBytes bytes);
// The same picture grey at the size `sizing` chooses, its rows made grey as they
// are decoded. A picture larger than its target is decoded at the smallest of
// 1/8, 1/4 and 1/2 of its size that still covers the target (libjpeg's scaled
// inverse DCT, which averages where sampling the full-size picture would pick
// single pixels), then sampled to the target; one at or below its target is
// decoded at its own size and gives what decode_jpeg and GreyRows give.
GreyResult decode_jpeg_grey(ImageBytes bytes, const GreySizing& sizing);

// GIF (giflib): the first frame, placed on the logical screen, 4 channels of 8
// bits. Pixels of the transparent colour, and those of the screen outside the
// frame, are transparent black; outside the frame they take the background
// colour instead when the background index is above 0 and within the global
// colour table.
DecodeResult decode_gif(ImageBytes bytes);

// WebP (libwebp), lossy or lossless, still images: RGB, or RGBA when the image
// has alpha, 8 bits.
DecodeResult decode_webp(ImageBytes bytes);

// TIFF (libtiff), the first image of the file, through libtiff's RGBA reader:
// 4 channels of 8 bits.
DecodeResult decode_tiff(ImageBytes bytes);

// OpenEXR, the RGBA of the data window as 4 floating-point channels (alpha 1
// where the file has none; luminance files give grey).
DecodeResult decode_exr(ImageBytes bytes);

// QOI (qoi.h): RGB or RGBA as stored, 8 bits.
DecodeResult decode_qoi(ImageBytes bytes);

// BMP (stb_image), uncompressed or with bit fields, either header style: RGB,
// or RGBA when the masks give alpha, 8 bits.
DecodeResult decode_bmp(ImageBytes bytes);

// TGA (stb_image), types 1 to 3 and their RLE forms 9 to 11: grey, grey +
// alpha, RGB or RGBA, 8 bits.
DecodeResult decode_tga(ImageBytes bytes);

// Radiance HDR (stb_image): 3 floating-point channels.
DecodeResult decode_hdr(ImageBytes bytes);

}  // namespace kelvanto
