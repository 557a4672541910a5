#pragma once
// The window shell: the one place that maps what the windows need of a user-
// interface toolkit onto Dear ImGui with GLFW and OpenGL 3. Everything above it
// speaks in its terms and never touches GLFW or OpenGL; widgets the toolkit has
// as they are (buttons, check boxes, text fields, labels) are drawn with ImGui
// directly. Sizes are logical points.
//
// - The native window runner: one window, its event loop on the calling thread,
//   an application object built once the window exists, idle (waiting for
//   events) while nothing asks for frames.
// - Input: the toolkit reads keys and mouse buttons as held-down states and the
//   pointer where it is when the frame starts, so a key pressed and released
//   within one frame would be lost, a click during a slow frame would land where
//   the pointer went afterwards, and nothing could take a press away before
//   widgets see it. The shell queues the window's key, text and mouse events,
//   hands them out frame by frame, reports "pressed in this frame" (auto-repeat
//   included) and lets the application remove presses before any widget or
//   focus navigation acts on them.
// - Per frame: panels (top, bottom, side, central), a floating window with a
//   close button, scroll areas, a canvas frame, selectable rows, a spinner,
//   disabled scopes, heading and red labels, the fonts, textures from RGBA pixels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct ImFont;

namespace kelvanto {

// ---- Input ----

// Keys as the window system numbers them. Only these are named; any other key
// still travels through the queue under its own number.
enum class Key : int {
    Space = 32,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Escape = 256,
    Enter = 257,
    Tab = 258,
    Backspace = 259,
    Insert = 260,
    Delete = 261,
    Right = 262,
    Left = 263,
    Down = 264,
    Up = 265,
    PageUp = 266,
    PageDown = 267,
    Home = 268,
    End = 269,
    LeftShift = 340,
    LeftControl = 341,
    LeftAlt = 342,
    LeftSuper = 343,
    RightShift = 344,
    RightControl = 345,
    RightAlt = 346,
    RightSuper = 347,
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;  // the Windows or Command key
    // The platform's command modifier: Ctrl on this platform.
    bool command() const { return ctrl; }
    bool any() const { return shift || ctrl || alt || super; }
    bool operator==(const Modifiers&) const = default;
};

enum class KeyAction : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    Key key = Key::Tab;
    KeyAction action = KeyAction::Press;
    Modifiers modifiers;  // held when it happened (the queue fills this in)
    bool operator==(const KeyEvent&) const = default;
};

struct TextEvent {  // one typed character
    char32_t character = 0;
    bool operator==(const TextEvent&) const = default;
};

struct PointerMove {  // the mouse pointer at a place in the window
    float x = 0;
    float y = 0;
    bool operator==(const PointerMove&) const = default;
};

struct PointerLeave {  // the mouse pointer left the window
    bool operator==(const PointerLeave&) const = default;
};

struct ButtonEvent {  // a mouse button: 0 left, 1 right, 2 middle
    int button = 0;
    bool pressed = false;
    bool operator==(const ButtonEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, TextEvent, PointerMove, PointerLeave, ButtonEvent>;

inline constexpr int MOUSE_BUTTONS = 5;

// The mouse as one frame sees it: where the pointer is (none outside the
// window) and which buttons are down.
struct PointerState {
    std::optional<PointerMove> position;
    std::array<bool, MOUSE_BUTTONS> down{};
    bool operator==(const PointerState&) const = default;
};

// The key and text events of one frame, in the order they happened.
class FrameInput {
public:
    FrameInput() = default;
    FrameInput(std::vector<InputEvent> events, Modifiers held, PointerState pointer = {});

    // At least one press of `key` in this frame, auto-repeated ones included.
    bool pressed(Key key) const;
    // The modifiers held now, after this frame's events.
    const Modifiers& modifiers() const { return held_; }
    // The mouse after this frame's events.
    const PointerState& pointer() const { return pointer_; }

    // Takes this frame's presses of `key` (auto-repeats included) made while none
    // of the modifiers set in `unless_held` was held out of the frame, before any
    // widget or focus navigation sees them; widgets see the key released for the
    // frame. Returns how many were removed.
    std::size_t remove_presses(Key key, Modifiers unless_held);

    const std::vector<InputEvent>& events() const { return events_; }
    // The keys whose presses were removed in this frame.
    const std::vector<Key>& removed() const { return removed_; }

private:
    std::vector<InputEvent> events_;
    Modifiers held_;
    PointerState pointer_;
    std::vector<Key> removed_;
};

// The window's key, text and mouse events as they arrive, handed out frame by
// frame. A frame takes events in order up to the first press or release of a
// key or button that already changed in that frame, or a move of the pointer
// after a button changed; the rest waits for the next frame. So every press is
// held down for at least one frame, a click is seen where it happened however
// late the frame comes, and order is kept.
class InputQueue {
public:
    // Records an event; a key event gets the modifiers held at that moment.
    void push(InputEvent event);
    // The events of the next frame.
    FrameInput next_frame();
    // Nothing waits for a frame.
    bool empty() const { return pending_.empty(); }

private:
    std::deque<InputEvent> pending_;
    // Modifier keys held (left and right apart): as of the last event pushed, and
    // as of the last event handed out.
    std::uint8_t arriving_keys_ = 0;
    std::uint8_t held_keys_ = 0;
    PointerState pointer_;  // as of the last event handed out
};

// ---- The per-frame context ----

// What one frame's application code asks of the window for the frames to come,
// and the frame's input. It can be made without a window, so state code that
// asks for frames is testable on its own.
class UiContext {
public:
    UiContext() = default;
    explicit UiContext(FrameInput input) : input_(std::move(input)) {}

    // Another frame as soon as possible, even without input (a search running).
    void request_repaint() { repaint_ = true; }
    bool repaint_requested() const { return repaint_; }

    // The window's title from this frame on.
    void set_title(std::string title) { title_ = std::move(title); }
    const std::optional<std::string>& title() const { return title_; }

    // Closes the window after this frame.
    void close() { close_ = true; }
    bool close_requested() const { return close_; }

    const FrameInput& input() const { return input_; }

private:
    bool repaint_ = false;
    bool close_ = false;
    std::optional<std::string> title_;
    FrameInput input_;
};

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
};

struct ScrollAreaOptions {
    // Height of the area; none fills the height left in the current region.
    std::optional<float> height;
    // Shrinks to the content when that is lower than `height`.
    bool shrink_to_content = false;
    // Scrolls sideways too, for content wider than the area.
    bool horizontal = false;
};

struct ShellState;  // the window's lasting layout state, owned by the runner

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
    // Whatever the other panels left.
    void central_panel(const std::function<void()>& body);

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

// A label in the theme's heading style.
void heading_label(Ui& ui, std::string_view text);
// A label in red (255, 0, 0), wrapping at the region's width.
void error_label(Ui& ui, std::string_view text);
// A label wrapping at the region's width.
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

// ---- The native window runner ----

// The application object a window runs.
class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Before any widget or focus navigation sees this frame's input: the place to
    // remove key presses.
    virtual void filter_input(FrameInput& input) { static_cast<void>(input); }
    // Draws one frame.
    virtual void update(Ui& ui) = 0;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowIcon {  // RGBA8 pixels, row by row from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
    WindowSize inner_size{800, 600};
    std::optional<WindowSize> min_inner_size;
    std::optional<WindowIcon> icon;  // the window system's default when absent
};

// Why a window could not be made.
struct WindowError {
    enum class Kind : std::uint8_t {
        Init,           // no window system (no display)
        CreateWindow,   // no window with an OpenGL 3.2 context
        Renderer,       // the toolkit's renderer could not start
    };
    Kind kind = Kind::Init;
    std::string message;
    bool operator==(const WindowError&) const = default;
};

// Init("..."), CreateWindow("...") or Renderer("...").
std::string debug_string(const WindowError& error);

// Builds the application object once the window exists (so it may make textures).
using AppCreator = std::function<std::unique_ptr<WindowApp>()>;

// Opens a window titled `app_name` (until the application sets a title), runs it
// until it is closed, then releases it. Fails without running anything when the
// window cannot be made.
std::expected<void, WindowError> run_native_window(std::string_view app_name, const WindowOptions& options,
                                                   const AppCreator& create_app);

}  // namespace kelvanto
