#pragma once
// The receipt preview on screen: a white strip of paper as wide as the printable
// width at the zoom, with the preview lines of the template drawn on it from top
// to bottom. Both windows show it; each passes its own id salt ("design_preview_",
// "print_only_preview_"), which names the preview's textures.
//
// Nothing of the layout is decided here: the lines, the geometry and every
// line's advance come from the preview module; this module only paints them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "preview/preview.hpp"
#include "template/document.hpp"
#include "template/params.hpp"
#include "ui/widgets.hpp"

namespace kelvanto {

// The textures of one preview, owned by its host window. A picture line's
// texture is named by the id salt followed by the line's position in decimal
// ("design_preview_3") and made from the bitmap's texture pixels; while the same
// bitmap stands at the same position it is reused instead of uploaded again.
// A frame makes textures only for the pictures it shows, and a texture that one
// frame did not use is released at the start of the next, so the cache never
// holds more than one frame's pictures.
class PreviewTextures {
public:
    // Starts a frame: releases what the previous frame did not use.
    void begin_frame();
    // The texture of the picture line at `position`; nothing when the graphics
    // card cannot hold one. A bitmap longer than the card's longest texture side
    // is sampled down to fit and drawn at its full size.
    const Texture* texture(std::string_view id_salt, std::size_t position, const GreyBitmap& bitmap);
    // Textures held now.
    std::size_t size() const { return entries_.size(); }
    // Textures made since this object was created (each upload counts).
    std::size_t uploads() const { return uploads_; }

private:
    struct Entry {
        std::uint64_t content = 0;
        std::optional<Texture> texture;
        bool used = false;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::size_t uploads_ = 0;
};

// What a window keeps for its preview from frame to frame.
struct PreviewResources {
    PreviewCache cache;         // pictures, drawn symbols, downloads; the host sets its wake
    PreviewTextures textures;   // their textures
};

// How the preview's messages are drawn in this window: the label font at the
// geometry's message text size.
MessageFont preview_message_font(Ui& ui, const PreviewGeometry& geometry);

// Paints `lines` on the paper at the layout's next position: white with a corner
// radius of 4 and a 1-pixel (160,160,160) outline, everything clipped to it;
// text in the monospace font at the text size (twice for Double lines) in black,
// rules in (96,96,96), pictures untinted and sampled nearest-neighbour, messages
// in red on the rows of message_rows, feeds as blank space. The geometry's
// message font is the one the messages are drawn in (preview_message_font).
void paint_receipt_paper(Ui& ui, PreviewTextures& textures, const std::vector<PreviewLine>& lines,
                         const PreviewGeometry& geometry, std::string_view id_salt);

// Parses the template and draws its preview: "Fix parse errors to preview." on a
// parse error; otherwise a scroll area filling the space left, scrolling both
// ways, with the paper in a canvas frame at its top left. While a picture is still
// downloading it asks for frames, unless the cache wakes the window (set_wake).
void show_receipt_preview(Ui& ui, PreviewResources& resources, std::string_view template_text,
                          const PosMetadata& metadata, const std::optional<std::filesystem::path>& image_base_folder,
                          float zoom, const ParamValues& values, std::string_view id_salt);

}  // namespace kelvanto
