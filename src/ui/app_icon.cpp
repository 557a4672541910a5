/*
 * Decodes each embedded PNG in table order and keeps only those that decode to four channels at
 * exactly the size the table gives, with samples held as a byte vector; those samples are moved
 * into the WindowIcon.
 */
#include "ui/app_icon.hpp"

#include <span>
#include <variant>

#include "image/codec_png.hpp"

namespace kelvanto {

// Defined in the file the build generates from the PNGs, smallest first.
extern const EmbeddedIcon APP_ICON_PNGS[];
extern const std::size_t APP_ICON_PNG_COUNT;

std::vector<WindowIcon> load_app_icon() {
    std::vector<WindowIcon> icons;
    for (const EmbeddedIcon& embedded : std::span(APP_ICON_PNGS, APP_ICON_PNG_COUNT)) {
        auto image = decode_png(std::span<const std::uint8_t>(embedded.png, embedded.bytes));
        if (!image || image->channels != 4 || image->width != embedded.size || image->height != embedded.size) continue;
        auto* samples = std::get_if<std::vector<std::uint8_t>>(&image->samples);
        if (samples == nullptr) continue;
        icons.push_back(WindowIcon{image->width, image->height, std::move(*samples)});
    }
    return icons;
}

}  // namespace kelvanto
