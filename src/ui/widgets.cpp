#include "ui/widgets.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <exception>
#include <iterator>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include "base/utf8.hpp"

namespace kelvanto {

// ---- A frame's input ----

namespace {

bool is_modifier_key(int code) { return modifier_bit(static_cast<Key>(code)) >= 0; }

// The toolkit's keyboard navigation reads these keys as its own inputs, with
// their own durations (as its new frame maps them).
constexpr std::pair<ImGuiKey_, ImGuiNavInput_> NAVIGATION_KEYS[] = {
    {ImGuiKey_Space, ImGuiNavInput_Activate},       {ImGuiKey_Enter, ImGuiNavInput_Input},
    {ImGuiKey_Escape, ImGuiNavInput_Cancel},        {ImGuiKey_LeftArrow, ImGuiNavInput_KeyLeft_},
    {ImGuiKey_RightArrow, ImGuiNavInput_KeyRight_}, {ImGuiKey_UpArrow, ImGuiNavInput_KeyUp_},
    {ImGuiKey_DownArrow, ImGuiNavInput_KeyDown_},
};

// A key down in the frame before and pressed again: the toolkit counts a press
// when a key has been down for no time yet, so its time down starts anew.
void press_again(ImGuiIO& io, int code) {
    io.KeysDownDuration[code] = -1.0f;
    for (const auto& [slot, navigation] : NAVIGATION_KEYS) {
        if (io.KeyMap[slot] == code) io.NavInputsDownDuration[navigation] = -1.0f;
    }
}

}  // namespace

void map_toolkit_keys() {
    const std::pair<ImGuiKey_, Key> keys[] = {
        {ImGuiKey_Tab, Key::Tab},           {ImGuiKey_LeftArrow, Key::Left},   {ImGuiKey_RightArrow, Key::Right},
        {ImGuiKey_UpArrow, Key::Up},        {ImGuiKey_DownArrow, Key::Down},   {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home},        {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert},     {ImGuiKey_Delete, Key::Delete},    {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space},       {ImGuiKey_Enter, Key::Enter},      {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_KeyPadEnter, Key::KeypadEnter},
        {ImGuiKey_A, Key::A},               {ImGuiKey_C, Key::C},              {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X},               {ImGuiKey_Y, Key::Y},              {ImGuiKey_Z, Key::Z},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (int& slot : io.KeyMap) slot = -1;
    for (const auto& [slot, key] : keys) io.KeyMap[slot] = static_cast<int>(key);
}

void feed_toolkit_keys(const FrameInput& input) {
    ImGuiIO& io = ImGui::GetIO();
    constexpr int KEY_SLOTS = static_cast<int>(sizeof(io.KeysDown) / sizeof(io.KeysDown[0]));
    std::array<bool, KEY_SLOTS> pressed{};
    for (const InputEvent& event : input.events()) {
        if (const auto* key = std::get_if<KeyEvent>(&event)) {
            const int code = static_cast<int>(key->key);
            if (code < 0 || code >= KEY_SLOTS) continue;
            if (!is_modifier_key(code)) {
                pressed[code] = pressed[code] || key->action != KeyAction::Release;
            } else if (key->action != KeyAction::Repeat) {
                io.KeysDown[code] = key->action == KeyAction::Press;
            }
        } else if (const auto* text = std::get_if<TextEvent>(&event)) {
            io.AddInputCharacter(static_cast<unsigned int>(text->character));
        }
    }
    for (int code = 0; code < KEY_SLOTS; ++code) {
        if (is_modifier_key(code)) continue;
        if (pressed[code] && io.KeysDown[code]) press_again(io, code);
        io.KeysDown[code] = pressed[code];
    }
    const Modifiers& held = input.modifiers();
    io.KeyShift = held.shift;
    io.KeyCtrl = held.ctrl;
    io.KeyAlt = held.alt;
    io.KeySuper = held.super;
}

void feed_toolkit_pointer(const FrameInput& input) {
    ImGuiIO& io = ImGui::GetIO();
    const PointerState& pointer = input.pointer();
    io.MousePos = pointer.position ? ImVec2(pointer.position->x, pointer.position->y) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int b = 0; b < MOUSE_BUTTONS; ++b) io.MouseDown[b] = pointer.down[b];
}

// ---- Fonts, layout state ----

namespace {

constexpr const char* LABEL_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* HEADING_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* MONOSPACE_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Sizes baked into the font atlas, in the toolkit's terms (line height). The
// monospace font also comes larger for the receipt preview, whose text runs
// from a few pixels to about 100 at the highest zoom: a baked font drawn much
// larger than its size blurs. The first frame of either window draws the
// sizes baked at the start (30: the preview's double-size headings at the
// usual zoom); the others are baked when a frame first asks for them, since
// baking a size costs in proportion to its area and 60 alone costs more than
// all the rest.
constexpr std::array<float, 1> LABEL_SIZES{15.0f};
constexpr std::array<float, 1> HEADING_SIZES{17.0f};
constexpr std::array<float, 1> HEADING_LATER_SIZES{22.0f};  // the Help view's largest heading
constexpr std::array<float, 2> MONOSPACE_SIZES{15.0f, 30.0f};
constexpr std::array<float, 1> MONOSPACE_LATER_SIZES{60.0f};

// Latin-1, Latin Extended-A, general punctuation (dashes, ellipsis, quotes),
// currency signs, arrows, ballot boxes and check marks, the replacement character.
constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0x20A0, 0x20C0, 0x2190, 0x21FF,
    0x2610, 0x2612, 0x2713, 0x2718, 0xFFFD, 0xFFFD, 0,
};

// The symbol for NUL stands for a NUL of the template in the editor, and no
// DejaVu font has a glyph for it: without one it would draw as the replacement
// character does. It is drawn into the monospace font at each size, one cell
// wide, as the Unicode chart draws it: N, U and L down a diagonal, here in the
// bold monospace font so that they show at small sizes.
constexpr ImWchar SYMBOL_FOR_NUL = 0x2400;
constexpr const char* NUL_LETTERS_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
constexpr float NUL_LETTER_SCALE = 0.45f;  // of the line height

// A font file's bytes and how the toolkit sizes it.
struct FontFile {
    std::vector<unsigned char> data;
    float em_ratio = 1.0f;  // line height over em: the toolkit sizes fonts by the first
    float cell = 0.0f;      // the advance of "M", in em: a monospace font's cell width
};

}  // namespace

// One font file baked at a few sizes, and the sizes it may be baked at later.
struct BakedFont {
    std::vector<std::pair<float, ImFont*>> sizes;  // ascending
    float em_ratio = 1.0f;  // line height over em
    FontFile file;              // for the sizes baked later (its bytes only while there are any)
    bool nul_symbol = false;    // each size gets the symbol for NUL drawn in
    std::vector<float> later;         // ascending, none baked yet
    std::vector<float> wanted;        // of `later`, asked for since the last bake
};

struct ShellState {
    // The fonts' atlas, which the toolkit's context shares: baked on `baking`
    // while the window and its OpenGL context are made, which takes longer.
    ImFontAtlas atlas;
    std::thread baking;
    std::exception_ptr baking_failure;  // out of memory while baking
    std::array<BakedFont, 3> fonts;  // by FontStyle
    // The symbol for NUL of each size that has it: the atlas's rectangle for it
    // and the size, drawn again whenever the atlas is built; and the font of its letters.
    std::vector<std::pair<int, float>> nul_symbols;
    std::optional<FontFile> nul_letters;
    // Sizes that persist from frame to frame: measured heights of panels and
    // scroll areas, widths of side panels.
    std::unordered_map<std::string, float> sizes;
    // The part of the window that no panel has taken yet in this frame.
    ImVec2 free_min;
    ImVec2 free_max;
};

namespace {

std::vector<unsigned char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A font file and its sizing; none when it is missing or not a font.
std::optional<FontFile> read_font(const char* path) {
    FontFile file{read_file(path)};
    if (file.data.empty()) return std::nullopt;
    const int offset = stbtt_GetFontOffsetForIndex(file.data.data(), 0);
    stbtt_fontinfo info;
    if (offset < 0 || !stbtt_InitFont(&info, file.data.data(), offset)) return std::nullopt;
    const float by_height = stbtt_ScaleForPixelHeight(&info, 1.0f);
    if (!(by_height > 0)) return std::nullopt;
    const float by_em = stbtt_ScaleForMappingEmToPixels(&info, 1.0f);
    file.em_ratio = by_em / by_height;
    int advance = 0;
    stbtt_GetCodepointHMetrics(&info, 'M', &advance, nullptr);
    file.cell = static_cast<float>(advance) * by_em;
    return file;
}

ImFont* add_font(ImFontAtlas& atlas, const std::vector<unsigned char>& data, float size) {
    ImFontConfig config;
    config.OversampleH = size < 20 ? 2 : 1;
    config.OversampleV = 1;
    // The atlas takes its own copy of the file's bytes.
    config.FontDataOwnedByAtlas = true;
    void* copy = IM_ALLOC(data.size());
    std::memcpy(copy, data.data(), data.size());
    return atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data.size()), size, &config, GLYPH_RANGES);
}

ImFont* bake_size(ShellState& shell, const FontFile& file, bool nul_symbol, float size) {
    ImFont* font = add_font(shell.atlas, file.data, size);
    if (font && nul_symbol && shell.nul_letters) {
        // A rectangle one cell wide and one line high that the atlas keeps a place
        // for; draw_nul_symbols fills it once the atlas is built.
        const float cell = size / file.em_ratio * file.cell;
        const int width = std::max(1, static_cast<int>(std::ceil(cell)));
        const int height = std::max(1, static_cast<int>(std::ceil(size)));
        const int rect = shell.atlas.AddCustomRectFontGlyph(font, SYMBOL_FOR_NUL, width, height, cell);
        shell.nul_symbols.emplace_back(rect, size);
    }
    return font;
}

template <std::size_t N, std::size_t M = 0>
BakedFont bake(ShellState& shell, const char* path, const std::array<float, N>& sizes,
               const std::array<float, M>& later = {}, bool nul_symbol = false) {
    BakedFont baked;
    std::optional<FontFile> file = read_font(path);
    if (!file) return baked;
    baked.em_ratio = file->em_ratio;
    baked.nul_symbol = nul_symbol;
    for (const float size : sizes) {
        if (ImFont* font = bake_size(shell, *file, nul_symbol, size)) baked.sizes.emplace_back(size, font);
    }
    if (!baked.sizes.empty() && M > 0) {
        baked.later.assign(later.begin(), later.end());
        baked.file = std::move(*file);
    }
    return baked;
}

// Draws the symbol for NUL into each rectangle kept for it, in the atlas just built.
void draw_nul_symbols(ShellState& shell) {
    ImFontAtlas& atlas = shell.atlas;
    if (!shell.nul_letters || !atlas.TexPixelsAlpha8) return;
    const std::vector<unsigned char>& data = shell.nul_letters->data;
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, data.data(), stbtt_GetFontOffsetForIndex(data.data(), 0))) return;
    for (const auto& [index, size] : shell.nul_symbols) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(index);
        if (!rect->IsPacked()) continue;
        const float scale = stbtt_ScaleForPixelHeight(&info, size) * NUL_LETTER_SCALE;
        const int band_top = static_cast<int>(size * 0.1f);
        const int band = static_cast<int>(size * 0.8f);
        for (int k = 0; k < 3; ++k) {
            int width = 0;
            int height = 0;
            unsigned char* letter =
                stbtt_GetCodepointBitmap(&info, scale, scale, "NUL"[k], &width, &height, nullptr, nullptr);
            if (!letter) continue;
            // The first letter at the top left, the last at the bottom right.
            const int left = (rect->Width - width) * k / 2;
            const int top = band_top + (band - height) * k / 2;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const int cx = left + x;
                    const int cy = top + y;
                    if (cx < 0 || cy < 0 || cx >= rect->Width || cy >= rect->Height) continue;
                    unsigned char& pixel = atlas.TexPixelsAlpha8[(rect->Y + cy) * atlas.TexWidth + rect->X + cx];
                    pixel = std::max(pixel, letter[y * width + x]);
                }
            }
            stbtt_FreeBitmap(letter, nullptr);
        }
    }
}

// Builds the atlas with every size added so far, the symbols for NUL drawn in.
void build_atlas(ShellState& shell) {
    shell.atlas.Build();
    draw_nul_symbols(shell);
}

void load_fonts(ShellState& shell) {
    ImFontAtlas& atlas = shell.atlas;
    shell.nul_letters = read_font(NUL_LETTERS_FONT);
    shell.fonts[static_cast<int>(FontStyle::Label)] = bake(shell, LABEL_FONT, LABEL_SIZES);
    shell.fonts[static_cast<int>(FontStyle::Heading)] = bake(shell, HEADING_FONT, HEADING_SIZES, HEADING_LATER_SIZES);
    shell.fonts[static_cast<int>(FontStyle::Monospace)] =
        bake(shell, MONOSPACE_FONT, MONOSPACE_SIZES, MONOSPACE_LATER_SIZES, true);
    // Without the font files every style falls back on the toolkit's own font.
    BakedFont& label = shell.fonts[static_cast<int>(FontStyle::Label)];
    if (label.sizes.empty()) label = BakedFont{{{13.0f, atlas.AddFontDefault()}}, 1.0f, {}, false, {}, {}};
    for (BakedFont& font : shell.fonts) {
        if (font.sizes.empty()) font = label;
    }
    build_atlas(shell);
    // The texture's pixels as the renderer takes them.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
}

void apply_style() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 4;
    style.FrameRounding = 3;
    style.GrabRounding = 3;
    style.PopupRounding = 3;
    style.ScrollbarRounding = 6;
    style.FramePadding = ImVec2(6, 4);
    style.ItemSpacing = ImVec2(8, 6);
    style.WindowPadding = ImVec2(10, 10);
}

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// The height content drawn so far takes in the current window, padding included.
float content_height(bool padded) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return ImGui::GetCursorPosY() - style.ItemSpacing.y + (padded ? style.WindowPadding.y : 0.0f);
}

// Keeps a measured size; a change means this frame was laid out with the old one.
void remember(ShellState& shell, UiContext& context, const std::string& key, float value) {
    value = std::ceil(value);
    float& stored = shell.sizes[key];
    if (stored != value) {
        stored = value;
        context.request_repaint();
    }
}

void begin_panel(std::string_view id, ImVec2 pos, ImVec2 size, ImGuiWindowFlags extra) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const std::string name = "##panel_" + std::string(id);
    ImGui::Begin(name.c_str(), nullptr, PANEL_FLAGS | extra);
    ImGui::PopStyleVar();
}

constexpr float MIN_STRIP_HEIGHT = 20.0f;

}  // namespace

// ---- Panels and areas ----

void Ui::top_panel(std::string_view id, const std::function<void()>& body) {
    const std::string key = "top:" + std::string(id);
    const float height = std::max(shell_.sizes.contains(key) ? shell_.sizes[key] : 0.0f, MIN_STRIP_HEIGHT);
    const float width = shell_.free_max.x - shell_.free_min.x;
    begin_panel(id, shell_.free_min, ImVec2(width, height), ImGuiWindowFlags_NoScrollbar);
    body();
    remember(shell_, context_, key, std::max(content_height(true), MIN_STRIP_HEIGHT));
    ImGui::End();
    shell_.free_min.y = std::min(shell_.free_min.y + height, shell_.free_max.y);
}

void Ui::bottom_panel(std::string_view id, const std::function<void()>& body) {
    const std::string key = "bottom:" + std::string(id);
    const float height = std::max(shell_.sizes.contains(key) ? shell_.sizes[key] : 0.0f, MIN_STRIP_HEIGHT);
    const float width = shell_.free_max.x - shell_.free_min.x;
    const float top = std::max(shell_.free_max.y - height, shell_.free_min.y);
    begin_panel(id, ImVec2(shell_.free_min.x, top), ImVec2(width, height), ImGuiWindowFlags_NoScrollbar);
    body();
    remember(shell_, context_, key, std::max(content_height(true), MIN_STRIP_HEIGHT));
    ImGui::End();
    shell_.free_max.y = top;
}

void Ui::side_panel(std::string_view id, const SidePanelOptions& options, const std::function<void()>& body) {
    const std::string key = "side:" + std::string(id);
    const auto slot = shell_.sizes.try_emplace(key, options.default_width).first;
    const float room = shell_.free_max.x - shell_.free_min.x;
    // The widest it may be now: its own bound, and the room it leaves the rest.
    const float widest =
        std::min(std::max(options.min_width, std::min(options.max_width, room - options.min_rest)), room);
    const float stored = std::clamp(slot->second, options.min_width, std::max(options.min_width, options.max_width));
    const float width = std::min(stored, widest);
    const float height = shell_.free_max.y - shell_.free_min.y;
    const ImVec2 pos(shell_.free_max.x - width, shell_.free_min.y);

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    begin_panel(id, pos, ImVec2(width, height), ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();

    // The grip along the inner edge: the panel's own first item, so a window
    // floating above it keeps the mouse to itself.
    constexpr float GRIP = 6.0f;
    ImGui::SetCursorPos(ImVec2(0, 0));
    if (options.resizable) {
        ImGui::InvisibleButton("##resize", ImVec2(GRIP, std::max(height, 1.0f)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
            // From the width shown, and kept within what can be shown: a drag past
            // a stop is not stored, so dragging back moves the edge at once.
            slot->second = std::max(std::min(width - ImGui::GetIO().MouseDelta.x, widest), options.min_width);
            context_.request_repaint();
        }
        const ImU32 colour = ImGui::GetColorU32(ImGui::IsItemActive()    ? ImGuiCol_SeparatorActive
                                                : ImGui::IsItemHovered() ? ImGuiCol_SeparatorHovered
                                                                         : ImGuiCol_Separator);
        ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 0.5f, pos.y), ImVec2(pos.x + 0.5f, pos.y + height), colour,
                                            ImGui::IsItemActive() || ImGui::IsItemHovered() ? 2.0f : 1.0f);
        ImGui::SameLine(0, 0);
    } else {
        ImGui::Dummy(ImVec2(GRIP, 1));
        ImGui::SameLine(0, 0);
    }
    ImGui::BeginChild("##content", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    body();
    ImGui::EndChild();
    ImGui::End();
    shell_.free_max.x = pos.x;
}

void Ui::central_panel(const std::function<void()>& body, bool scrollbar) {
    const ImVec2 size(shell_.free_max.x - shell_.free_min.x, shell_.free_max.y - shell_.free_min.y);
    begin_panel("central", shell_.free_min, size, scrollbar ? 0 : ImGuiWindowFlags_NoScrollbar);
    body();
    ImGui::End();
    shell_.free_min = shell_.free_max;
}

Vec2 Ui::free_size() const {
    return Vec2{shell_.free_max.x - shell_.free_min.x, shell_.free_max.y - shell_.free_min.y};
}

void Ui::floating_window(std::string_view title, bool& open, Vec2 default_size, const std::function<void()>& body) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(default_size.x, default_size.y), ImGuiCond_FirstUseEver);
    // Opaque: the panels' text under it would show through the theme's window colour.
    ImGui::SetNextWindowBgAlpha(1.0f);
    const std::string name(title);
    if (ImGui::Begin(name.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) body();
    ImGui::End();
}

void Ui::scroll_area(std::string_view id, const ScrollAreaOptions& options, const std::function<void()>& body) {
    const std::string key = "scroll:" + std::string(id);
    float height = 0;  // fills what is left
    if (options.height) {
        height = *options.height;
        if (options.shrink_to_content) {
            const auto measured = shell_.sizes.find(key);
            if (measured != shell_.sizes.end()) height = std::min(height, std::max(measured->second, 1.0f));
        }
    }
    const std::string name = "##scroll_" + std::string(id);
    ImGui::BeginChild(name.c_str(), ImVec2(0, height), false,
                      options.horizontal ? ImGuiWindowFlags_HorizontalScrollbar : 0);
    body();
    if (options.shrink_to_content) remember(shell_, context_, key, content_height(false));
    ImGui::EndChild();
}

void Ui::canvas_frame(const std::function<void()>& body) {
    constexpr float MARGIN = 2.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + MARGIN, start.y + MARGIN));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    const ImVec2 end(inner_max.x + MARGIN, inner_max.y + MARGIN);
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(start, end, IM_COL32(30, 31, 34, 255), 2.0f);
    draw->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 2.0f);
    draw->ChannelsMerge();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

ImFont* Ui::font(FontStyle style) const { return shell_.fonts[static_cast<int>(style)].sizes.front().second; }

FontAtSize Ui::font_at_em(FontStyle style, float em_size) const {
    return font_at_size(style, em_size * shell_.fonts[static_cast<int>(style)].em_ratio);
}

FontAtSize Ui::font_at_size(FontStyle style, float size) const {
    BakedFont& baked = shell_.fonts[static_cast<int>(style)];
    for (const auto& [baked_size, font] : baked.sizes) {
        if (baked_size >= size) return {font, size};
    }
    // Larger than every baked size: the next size that may be baked is asked
    // for, and this frame draws with the largest there is.
    if (!baked.later.empty()) {
        const auto next = std::ranges::find_if(baked.later, [&](float later) { return later >= size; });
        const float want = next != baked.later.end() ? *next : baked.later.back();
        if (std::ranges::find(baked.wanted, want) == baked.wanted.end()) baked.wanted.push_back(want);
    }
    return {baked.sizes.back().second, size};
}

// ---- Widgets ----

std::string label_text(std::string_view text, std::size_t max_characters) {
    const std::size_t cut = utf8::byte_offset_of_char(text, max_characters);
    if (cut == text.size()) return std::string(text);
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

void heading_label(Ui& ui, std::string_view text) {
    ImGui::PushFont(ui.font(FontStyle::Heading));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
}

void error_label(Ui& ui, std::string_view text) {
    static_cast<void>(ui);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 0, 0, 255));
    wrapped_label(text);
    ImGui::PopStyleColor();
}

void wrapped_label(std::string_view text) {
    const std::string shown = label_text(text);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
}

bool selectable_row(int id, std::string_view label, bool selected) {
    ImGui::PushID(id);
    // The label is drawn apart from the widget so that no text of it is read as
    // an id ("##" would hide the rest).
    const ImVec2 text_pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(0, ImGui::GetTextLineHeight()));
    ImGui::GetWindowDrawList()->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), label.data(),
                                        label.data() + label.size());
    ImGui::PopID();
    return clicked;
}

void spinner(Ui& ui) {
    // As high as a button, so that it sits centred on a row of buttons and labels.
    const float size = ImGui::GetFrameHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = ImGui::GetTextLineHeight() * 0.5f - 1.0f;
    const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + 4.7f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    ui.context().request_repaint();
}

DisabledScope::DisabledScope(bool disabled) : disabled_(disabled) {
    if (disabled_) ImGui::BeginDisabled();
}

DisabledScope::~DisabledScope() {
    if (disabled_) ImGui::EndDisabled();
}

// ---- Textures ----

std::uint32_t max_texture_side() {
    GLint side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    return side > 0 ? static_cast<std::uint32_t>(side) : 0;
}

std::optional<Texture> Texture::create(std::string name, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint32_t> pixels) {
    const std::uint32_t limit = max_texture_side();
    if (width == 0 || height == 0 || width > limit || height > limit ||
        pixels.size() != static_cast<std::size_t>(width) * height) {
        return std::nullopt;
    }
    Texture texture;
    texture.name_ = std::move(name);
    texture.width_ = width;
    texture.height_ = height;
    GLuint handle = 0;
    glGenTextures(1, &handle);
    if (handle == 0) return std::nullopt;
    texture.handle_ = handle;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, handle);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return texture;
}

Texture::~Texture() {
    if (handle_ != 0) {
        const GLuint handle = handle_;
        glDeleteTextures(1, &handle);
    }
}

Texture::Texture(Texture&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, 0)),
      width_(other.width_),
      height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        if (handle_ != 0) {
            const GLuint handle = handle_;
            glDeleteTextures(1, &handle);
        }
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, 0);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

void* Texture::id() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle_)); }

// ---- The runner's part ----

void ShellStateDeleter::operator()(ShellState* shell) const {
    if (shell->baking.joinable()) shell->baking.join();
    delete shell;
}

ShellStatePtr begin_shell() {
    ShellStatePtr shell(new ShellState);
    ShellState& state = *shell;
    state.baking = std::thread([&state] {
        try {
            load_fonts(state);
        } catch (const std::bad_alloc&) {
            state.baking_failure = std::current_exception();
        }
    });
    return shell;
}

ImFontAtlas* shell_font_atlas(ShellState& shell) {
    if (shell.baking.joinable()) shell.baking.join();
    if (shell.baking_failure) std::rethrow_exception(std::exchange(shell.baking_failure, nullptr));
    return &shell.atlas;
}

void start_shell(ShellState& shell) {
    apply_style();
    ImGui::GetIO().FontDefault = shell.fonts[static_cast<int>(FontStyle::Label)].sizes.front().second;
}

bool bake_wanted_fonts(ShellState& shell) {
    bool baked_any = false;
    for (BakedFont& font : shell.fonts) {
        for (const float size : font.wanted) {
            std::erase(font.later, size);
            if (ImFont* baked = bake_size(shell, font.file, font.nul_symbol, size)) {
                font.sizes.emplace_back(size, baked);
                baked_any = true;
            }
        }
        font.wanted.clear();
        std::ranges::sort(font.sizes, {}, &std::pair<float, ImFont*>::first);
        if (font.later.empty()) font.file = {};
    }
    if (baked_any) build_atlas(shell);
    return baked_any;
}

void begin_shell_frame(ShellState& shell) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    shell.free_min = viewport->WorkPos;
    shell.free_max = ImVec2(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y);
}

}  // namespace kelvanto
