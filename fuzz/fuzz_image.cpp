// The image decoders on raw bytes, chosen by signature as for downloaded images,
// under the process's decode budget as the program has it. A decoded image must
// hold the samples its dimensions promise and a share of the budget that covers
// them; it then goes the way a printed image goes: to grey, and resized. The
// same bytes are also decoded straight to grey at a printed size. Every share
// is given back once its decode is done.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "check.hpp"
#include "image/decode_budget.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"

namespace {

using kelvanto::fuzz::check;

void decode_whole(kelvanto::ImageBytes bytes) {
    const auto image = kelvanto::decode_image_by_signature(bytes);
    if (!image) return;
    check(image->channels >= 1 && image->channels <= 4, "an image has 1 to 4 channels");
    const std::size_t expected = std::size_t{image->width} * image->height * image->channels;
    const std::size_t held = std::visit([](const auto& samples) { return samples.size(); }, image->samples);
    check(held == expected, "an image holds width * height * channels samples",
          std::to_string(image->width) + "x" + std::to_string(image->height) + "x" +
              std::to_string(image->channels) + " holds " + std::to_string(held));
    const std::size_t sample_bytes =
        std::visit([](const auto& samples) { return samples.size() * sizeof(samples[0]); }, image->samples);
    check(image->memory.bytes() >= sample_bytes, "a decoded image holds a share of the budget for its samples",
          std::to_string(image->memory.bytes()) + " held for " + std::to_string(sample_bytes));

    const auto grey = kelvanto::to_grey_bitmap(*image);
    check(grey.pixels.size() == std::size_t{grey.width} * grey.height, "a grey bitmap holds width * height pixels");
    const auto small = kelvanto::resize_nearest(grey, 7, 5);
    check(small.width == 7 && small.height == 5 && small.pixels.size() == 35, "a resize gives the size asked for");
}

void decode_printed(kelvanto::ImageBytes bytes) {
    // As a picture is printed on 58 mm paper: never wider than 384 dots.
    const kelvanto::GreySizing sizing = [](std::uint32_t w, std::uint32_t h) {
        const std::uint32_t width = std::min<std::uint32_t>(w, 384);
        return kelvanto::PixelSize{width, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{h} * width / w))};
    };
    const auto grey = kelvanto::decode_grey_by_signature(bytes, sizing);
    if (!grey) return;
    check(grey->width <= 384 && grey->pixels.size() == std::size_t{grey->width} * grey->height,
          "a printed picture is at most 384 dots wide and holds width * height pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kelvanto::ImageBytes bytes(data, size);
    decode_whole(bytes);
    decode_printed(bytes);
    const auto& budget = kelvanto::decode_budget();
    check(budget.held() == 0, "every share of the decode budget is given back", std::to_string(budget.held()) + " held");
    check(budget.peak() <= budget.capacity(), "decodes never hold more than the budget");
    return 0;
}
