#include "ui/app_icon.hpp"

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "image/image_codecs.hpp"

namespace kelvanto {

// Defined in the file the build generates from the PNG.
extern const unsigned char APP_ICON_PNG[];
extern const std::size_t APP_ICON_PNG_SIZE;

std::optional<WindowIcon> load_app_icon() {
    const auto image = decode_png(std::span<const std::uint8_t>(APP_ICON_PNG, APP_ICON_PNG_SIZE));
    if (!image || image->channels != 4) return std::nullopt;
    const auto* samples = std::get_if<std::vector<std::uint8_t>>(&image->samples);
    if (samples == nullptr) return std::nullopt;
    return WindowIcon{image->width, image->height, *samples};
}

}  // namespace kelvanto
