/*
 * Paints a receipt preview. show_receipt_preview parses the template, builds preview lines through
 * the resources' cache, sets up geometry with a message font measured from the toolkit, and draws
 * the paper inside a scroll area that also scrolls sideways. paint_receipt_paper walks the lines
 * top to bottom from the margin and draws only those overlapping the visible clip rectangle.
 * PreviewTextures keeps one texture per image line, named by id salt plus line position, and
 * rebuilds it only when the bitmap's content key changes. Textures not asked for during a frame
 * are dropped at the next begin_frame.
 */
#include "ui/preview_view.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <variant>

#include <imgui.h>

#include "base/utf8.hpp"
#include "image/image_source.hpp"
#include "template/parser.hpp"

namespace kelvanto {

// Erases entries that no call to texture marked since the last begin_frame, then clears every
// mark, so a texture lives only while each frame asks for it. paint_receipt_paper calls this
// first, before any texture call.
void PreviewTextures::begin_frame() {
    std::erase_if(entries_, [](const auto& entry) { return !entry.second.used; });
    for (auto& [name, entry] : entries_) entry.used = false;
}

const Texture* PreviewTextures::texture(std::string_view id_salt, std::size_t position, const GreyBitmap& bitmap) {
    std::string name(id_salt);
    // The name is the salt followed by the decimal position, e.g. salt "r" and position 12 give
    // "r12".
    name += std::to_string(position);
    const std::uint64_t content = bitmap_content_key(bitmap);
    Entry& entry = entries_[name];
    entry.used = true;
    // A hit returns the existing texture without uploading anything.
    if (entry.texture && entry.content == content) return &*entry.texture;

    // On a miss the old texture is released before anything else. The content key is stored even
    // if creation then fails, but the next call still retries, because a hit also needs a texture.
    entry.content = content;
    entry.texture.reset();
    const std::uint32_t side = max_texture_side();
    // No texture, and null, when the side limit is zero or the bitmap has no pixels.
    if (side == 0 || bitmap.width == 0 || bitmap.height == 0) return nullptr;
    // Each side is clamped to the limit on its own, so the aspect ratio is not kept: with a limit
    // of 4096, a 5000x300 bitmap becomes 4096x300. Drawing still uses the bitmap's own size, which
    // stretches the texture back.
    if (bitmap.width > side || bitmap.height > side) {
        const GreyBitmap fitted =
            resize_nearest(bitmap, std::min(bitmap.width, side), std::min(bitmap.height, side));
        entry.texture = Texture::create(name, fitted.width, fitted.height, texture_pixels(fitted));
    } else {
        entry.texture = Texture::create(name, bitmap.width, bitmap.height, texture_pixels(bitmap));
    }
    if (!entry.texture) return nullptr;
    // Counts only textures actually created.
    ++uploads_;
    return &*entry.texture;
}

namespace {

constexpr ImU32 PAPER = IM_COL32(255, 255, 255, 255);
constexpr ImU32 PAPER_OUTLINE = IM_COL32(160, 160, 160, 255);
constexpr ImU32 INK = IM_COL32(0, 0, 0, 255);
constexpr ImU32 RULE = IM_COL32(96, 96, 96, 255);
constexpr ImU32 MESSAGE = IM_COL32(255, 0, 0, 255);
constexpr float PAPER_CORNER = 4.0f;

// Where an item `width` wide starts on the paper.
float aligned_x(Align align, float left, float paper_width, float width) {
    switch (align) {
    // e.g. left 10, paper 300, item 100: centred starts at 110, right-aligned at 210.
    case Align::Center: return left + (paper_width - width) * 0.5f;
    case Align::Right: return left + paper_width - width;
    case Align::Left: break;
    }
    return left;
}

// A row's width as the preview measured it when it wrapped the row.
float text_width(const PreviewGeometry& geometry, std::string_view row) {
    // Sums the advance of each decoded code point with the same font function the rows were
    // wrapped by, so alignment agrees with the wrapping.
    float width = 0;
    for (std::size_t i = 0; i < row.size();) {
        const utf8::Decoded d = utf8::decode_at(row, i);
        width += geometry.message_font.advance(d.ch);
        i += d.length;
    }
    return width;
}

}  // namespace

MessageFont preview_message_font(Ui& ui, const PreviewGeometry& geometry) {
    const auto [font, size] = ui.font_at_em(FontStyle::Label, geometry.message_text_size);
    // Scales advances measured at the font's own size to the asked size: a font sized 16 asked at
    // 24 gives a scale of 1.5. The row height equals the asked size.
    const float scale = size / font->FontSize;
    const auto advance = [font, scale](char32_t c) { return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale; };
    return MessageFont{.advance = advance, .row_height = size};
}

void paint_receipt_paper(Ui& ui, PreviewTextures& textures, const std::vector<PreviewLine>& lines,
                         const PreviewGeometry& geometry, std::string_view id_salt) {
    textures.begin_frame();
    const float width = geometry.paper_width;
    const float height = paper_height(lines, geometry);
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const ImVec2 bottom_right(top_left.x + width, top_left.y + height);
    // Reserves the paper's area so the enclosing scroll area sees its full size, including lines
    // that are never drawn.
    ImGui::Dummy(ImVec2(width, height));

    ImDrawList* draw = ImGui::GetWindowDrawList();
    // A clip rectangle on whole pixels: the renderer turns a fractional one into
    // a scissor box shifted down by the fraction, which would hide the top row.
    draw->PushClipRect(ImVec2(std::floor(top_left.x), std::floor(top_left.y)),
                       ImVec2(std::ceil(bottom_right.x), std::ceil(bottom_right.y)), true);
    draw->AddRectFilled(top_left, bottom_right, PAPER, PAPER_CORNER);
    draw->AddRect(top_left, bottom_right, PAPER_OUTLINE, PAPER_CORNER, 0, 1.0f);
    // What of the paper can be seen: lines wholly outside are only counted.
    const float visible_top = draw->GetClipRectMin().y;
    const float visible_bottom = draw->GetClipRectMax().y;

    float y = top_left.y + geometry.margin;
    for (std::size_t position = 0; position < lines.size(); ++position) {
        const PreviewLine& line = lines[position];
        const float advance = line_advance(line, geometry);
        // A line that only touches an edge still counts as in view. Lines out of view still
        // advance y, so every line below keeps its place.
        const bool in_view = y <= visible_bottom && y + advance >= visible_top;
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, preview_line::Text>) {
                    if (!in_view || item.text.empty()) return;
                    // The text size is the font's em, so a character fills its cell.
                    const float em =
                        item.style == PreviewTextStyle::Double ? geometry.text_size * 2 : geometry.text_size;
                    const auto [font, size] = ui.font_at_em(FontStyle::Monospace, em);
                    const char* begin = item.text.data();
                    const char* end = begin + item.text.size();
                    const float text_width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x;
                    const float x = aligned_x(item.align, top_left.x, width, text_width);
                    // Whole pixels keep small glyphs sharp.
                    draw->AddText(font, size, ImVec2(std::round(x), std::round(y)), INK, begin, end);
                } else if constexpr (std::is_same_v<T, preview_line::Rule>) {
                    if (!in_view) return;
                    // A rule is one pixel high on the whole pixel row at or above y, spanning the
                    // paper's full width.
                    const float row = std::floor(y);
                    draw->AddRectFilled(ImVec2(top_left.x, row), ImVec2(bottom_right.x, row + 1.0f), RULE);
                } else if constexpr (std::is_same_v<T, preview_line::Image>) {
                    if (!in_view) return;
                    // Only visible image lines ask for their texture, so an image scrolled out of
                    // view loses it at the next frame and is uploaded again when it returns.
                    const Texture* texture = textures.texture(id_salt, position, item.bitmap);
                    if (!texture) return;
                    const float w = static_cast<float>(item.bitmap.width) * geometry.scale;
                    const float h = static_cast<float>(item.bitmap.height) * geometry.scale;
                    const float x = aligned_x(item.align, top_left.x, width, w);
                    draw->AddImage(texture->id(), ImVec2(x, y), ImVec2(x + w, y + h));
                } else if constexpr (std::is_same_v<T, preview_line::Message>) {
                    if (!in_view) return;
                    const auto [font, size] = ui.font_at_em(FontStyle::Label, geometry.message_text_size);
                    // Each wrapped row is aligned on its own and moves down one row height of the
                    // message font.
                    float row_y = y;
                    for (const std::string& row : message_rows(item.text, geometry)) {
                        const char* begin = row.data();
                        const char* end = begin + row.size();
                        const float x = aligned_x(item.align, top_left.x, width, text_width(geometry, row));
                        draw->AddText(font, size, ImVec2(std::round(x), std::round(row_y)), MESSAGE, begin, end);
                        row_y += geometry.message_font.row_height;
                    }
                }
            },
            line);
        y += advance;
    }
    draw->PopClipRect();
}

void show_receipt_preview(Ui& ui, PreviewResources& resources, std::string_view template_text,
                          const PosMetadata& metadata, const std::optional<std::filesystem::path>& image_base_folder,
                          float zoom, const ParamValues& values, std::string_view id_salt) {
    const auto blocks = parse_template(template_text);
    // With parse errors nothing is painted and begin_frame is not reached, so the textures stay as
    // they were.
    if (!blocks) {
        ImGui::TextUnformatted("Fix parse errors to preview.");
        return;
    }
    const std::vector<PreviewLine> lines =
        build_preview_lines(*blocks, metadata, image_base_folder, values, resources.cache);
    // A host that the cache wakes when a download ends idles meanwhile.
    if (resources.cache.loading() && !resources.cache.wakes_host()) ui.context().request_repaint();
    PreviewGeometry geometry = preview_geometry(metadata, zoom);
    // Must be set before painting: message_rows and text_width read this font.
    geometry.message_font = preview_message_font(ui, geometry);
    const std::string area = std::string(id_salt) + "area";
    ui.scroll_area(area, ScrollAreaOptions{.height = std::nullopt, .shrink_to_content = false, .horizontal = true},
                   [&] { ui.canvas_frame([&] { paint_receipt_paper(ui, resources.textures, lines, geometry, id_salt); }); });
}

}  // namespace kelvanto
