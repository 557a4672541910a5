// The image decoders on raw bytes, chosen by signature as for downloaded images. A
// decoded image must hold the samples its dimensions promise; it then goes the way a
// printed image goes: to grey, and resized.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "check.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"

namespace {

using kelvanto::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto image = kelvanto::decode_image_by_signature(kelvanto::ImageBytes(data, size));
    if (!image) return 0;
    check(image->channels >= 1 && image->channels <= 4, "an image has 1 to 4 channels");
    const std::size_t expected = std::size_t{image->width} * image->height * image->channels;
    const std::size_t held = std::visit([](const auto& samples) { return samples.size(); }, image->samples);
    check(held == expected, "an image holds width * height * channels samples",
          std::to_string(image->width) + "x" + std::to_string(image->height) + "x" +
              std::to_string(image->channels) + " holds " + std::to_string(held));

    const auto grey = kelvanto::to_grey_bitmap(*image);
    check(grey.pixels.size() == std::size_t{grey.width} * grey.height, "a grey bitmap holds width * height pixels");
    const auto small = kelvanto::resize_nearest(grey, 7, 5);
    check(small.width == 7 && small.height == 5 && small.pixels.size() == 35, "a resize gives the size asked for");
    return 0;
}
