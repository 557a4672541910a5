#pragma once
// What one frame of a window draws with, mapped onto Dear ImGui: panels (top,
// bottom, side, central), a floating window with a close button, scroll areas,
// a canvas frame, selectable rows, a spinner, disabled scopes, heading and red
// labels, the fonts, and textures from RGBA pixels. Widgets the toolkit has as
// they are (buttons, check boxes, text fields, labels) are drawn with ImGui
// directly. Sizes are logical points.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/frame_input.hpp"

struct ImFont;
struct ImFontAtlas;

namespace kelvanto {

// ---- A frame's input ----

// Which window-system key each key that the toolkit's widgets ask for is: the
// map a window's toolkit context reads keys through (Keypad Enter among them,
// as the Enter of text fields). Set once the context exists.
void map_toolkit_keys();
// Hands the frame's key and text events to the toolkit, before its frame begins:
// a key other than a modifier as down in the frame that pressed or auto-repeated
// it and up otherwise, as a new press also when the frame before pressed it too
// (so the toolkit's own key repeat never starts, and each press counts once;
// removed presses count as none), modifier keys as held, the characters in
// order, the modifiers held after the frame's events.
void feed_toolkit_keys(const FrameInput& input);
// The mouse as the frame's events left it: after the platform back-end's new
// frame, in place of where that found the pointer when the frame started.
void feed_toolkit_pointer(const FrameInput& input);

// ---- Drawing one frame ----

struct Vec2 {
    float x = 0;
    float y = 0;
};

struct SidePanelOptions {
    float default_width = 300;
    float min_width = 0;
    float max_width = 1e9f;
    bool resizable = true;  // the user may drag its inner edge
    // Width it leaves at least to what comes after it (the central panel): it
    // narrows itself for that, though not below `min_width`.
    float min_rest = 0;
};

struct ScrollAreaOptions {
    // Height of the area; none fills the height left in the current region.
    std::optional<float> height;
    // Shrinks to the content when that is lower than `height`.
    bool shrink_to_content = false;
    // Scrolls sideways too, for content wider than the area.
    bool horizontal = false;
};

// The window's lasting layout state and its fonts. The runner begins one per
// window before it makes the window, starts it once the toolkit's context
// exists, and begins each frame with it. It must outlive the context.
struct ShellState;
struct ShellStateDeleter {
    void operator()(ShellState* shell) const;
};
using ShellStatePtr = std::unique_ptr<ShellState, ShellStateDeleter>;
// Starts baking the fonts into a font atlas of the shell's own, on a thread,
// while the caller makes the window.
ShellStatePtr begin_shell();
// The baked atlas, for the toolkit's context to share (waits for the baking).
// Running out of memory while baking is thrown here, as std::bad_alloc.
ImFontAtlas* shell_font_atlas(ShellState& shell);
// Once the context exists (made with that atlas): sets the theme and the default font.
void start_shell(ShellState& shell);
// Before a frame's panels: the whole window is free for them again.
void begin_shell_frame(ShellState& shell);
// After a frame, outside the toolkit's frame: bakes the font sizes that the
// frame asked for and that were not baked yet (Ui::font_at_size). True when it
// baked any: the atlas then holds them, the runner makes the font texture anew
// and draws the frame again instead of showing it with text too small.
bool bake_wanted_fonts(ShellState& shell);

enum class FontStyle : std::uint8_t {
    Label,      // proportional, for labels and messages
    Heading,    // the theme's heading style
    Monospace,  // the editor and the receipt preview
};

struct FontAtSize {
    ImFont* font = nullptr;
    float size = 0;
};

// One frame of one window. Panels take strips off the window's area in the
// order they are called; the central panel takes what is left. A panel body
// draws with ImGui into the panel.
class Ui {
public:
    Ui(ShellState& shell, UiContext& context) : shell_(shell), context_(context) {}

    UiContext& context() { return context_; }
    const FrameInput& input() const { return context_.input(); }

    // Full width, as high as its content (at least 20 points), not resizable.
    void top_panel(std::string_view id, const std::function<void()>& body);
    void bottom_panel(std::string_view id, const std::function<void()>& body);
    // On the right, full height of what is left; its width persists while the
    // window is open and follows the user's drag of its left edge when resizable.
    void side_panel(std::string_view id, const SidePanelOptions& options, const std::function<void()>& body);
    // Whatever the other panels left. With `scrollbar` false it shows no scroll
    // bar, for content laid out to fit it (the toolkit decides on a scroll bar
    // by the content of the frame before, so content that fits a panel that just
    // became smaller would show one for a frame).
    void central_panel(const std::function<void()>& body, bool scrollbar = true);
    // The size of the window's area that no panel has taken yet in this frame.
    Vec2 free_size() const;

    // A window floating above the panels with a title bar and a close button that
    // clears `open`; `default_size` is its size when it first appears.
    void floating_window(std::string_view title, bool& open, Vec2 default_size, const std::function<void()>& body);

    // A scroll area as wide as the region it is in.
    void scroll_area(std::string_view id, const ScrollAreaOptions& options, const std::function<void()>& body);

    // A frame in the canvas style around what `body` draws: a 2-point inner
    // margin, the theme's canvas fill and outline.
    void canvas_frame(const std::function<void()>& body);

    // The fonts at their ordinary sizes.
    ImFont* font(FontStyle style) const;
    // Text whose em is `em_size` pixels, as character grids are laid out (a
    // monospace character is 0.6 em wide): the font baked nearest to it (at
    // least as large when one is) and the size to draw it at in the toolkit's
    // terms, which measure a font by its line height.
    FontAtSize font_at_em(FontStyle style, float em_size) const;
    // Text of `size` in the toolkit's terms (as `Ui::font` sizes are given): the
    // font baked nearest to it (at least as large when one is) and that size.
    FontAtSize font_at_size(FontStyle style, float size) const;

private:
    ShellState& shell_;
    UiContext& context_;
};

// The most characters one label shows. Messages quote what they were given (a
// path, a line of the template), which may be any length: a message is read, not
// scrolled through.
inline constexpr std::size_t LABEL_MAX_CHARACTERS = 4000;
// What a label shows of `text`: all of it when it has at most `max_characters`
// characters, else its first `max_characters` characters and "…".
std::string label_text(std::string_view text, std::size_t max_characters = LABEL_MAX_CHARACTERS);

// A label in the theme's heading style.
void heading_label(Ui& ui, std::string_view text);
// A label in red (255, 0, 0), wrapping at the region's width; label_text of `text`.
void error_label(Ui& ui, std::string_view text);
// A label wrapping at the region's width; label_text of `text`.
void wrapped_label(std::string_view text);
// A full-width row that can be selected; `id` tells rows with the same label
// apart. True when clicked or activated from the keyboard in this frame.
bool selectable_row(int id, std::string_view label, bool selected);
// A turning circle one text line high; asks for frames while shown.
void spinner(Ui& ui);

// Everything drawn while it lives is greyed out and ignores input (when `disabled`).
class DisabledScope {
public:
    explicit DisabledScope(bool disabled);
    ~DisabledScope();
    DisabledScope(const DisabledScope&) = delete;
    DisabledScope& operator=(const DisabledScope&) = delete;

private:
    bool disabled_;
};

// ---- Textures ----

// An image on the graphics card: opaque or translucent RGBA pixels, sampled
// nearest-neighbour when drawn larger or smaller. Only while its window runs.
class Texture {
public:
    // `pixels` holds width x height RGBA8 values (red in the lowest byte), row by
    // row from the top. Nothing when either side is 0 or beyond max_texture_side().
    static std::optional<Texture> create(std::string name, std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint32_t> pixels);
    ~Texture();
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // What ImGui draws it by.
    void* id() const;

private:
    Texture() = default;
    std::string name_;
    std::uint32_t handle_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// The longest side a texture may have on this graphics card.
std::uint32_t max_texture_side();

}  // namespace kelvanto
