#pragma once
// A window's input, frame by frame. The toolkit reads keys and mouse buttons as
// held-down states and the pointer where it is when the frame starts, so a key
// pressed and released within one frame would be lost, a click during a slow
// frame would land where the pointer went afterwards, and nothing could take a
// press away before widgets see it. So the window's key, text and mouse events
// are queued here and handed out frame by frame, with "pressed in this frame"
// (auto-repeat included) and the removal of presses before any widget or focus
// navigation acts on them. Nothing here needs a window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvanto {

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
    KeypadEnter = 335,
    LeftShift = 340,
    LeftControl = 341,
    LeftAlt = 342,
    LeftSuper = 343,
    RightShift = 344,
    RightControl = 345,
    RightAlt = 346,
    RightSuper = 347,
};

// Which modifier a key is, as a bit of a mask of held modifier keys: 0 to 3 the
// left Shift, Control, Alt and Super, 4 to 7 the right ones; -1 for any other key.
int modifier_bit(Key key);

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
// frame. The toolkit sees a key as pressed in a frame, and takes at most one
// press of it per frame: every press of a key (auto-repeats included) is
// handed to it as one press in a frame of its own, so that each one applies,
// in order, however many a slow frame gathered. So a frame takes events in
// order up to the first editing key (arrows, Home, End, Page Up and Down,
// Backspace, Delete, Insert, Enter, Keypad Enter, Escape, Tab, any key with
// Ctrl, Alt or Super) pressed or auto-repeated after a typed character or
// another editing key, a character typed after an editing key, a press or
// release of a modifier key or mouse button that already changed in that
// frame, a move of the pointer after a button changed, a change of a modifier
// after a key or button was pressed or a character typed, a key pressed or a
// character typed after a mouse button changed, or a mouse button that changes
// after a key was pressed or a character typed; the rest waits for the next
// frame. So every press and character is seen with the modifiers it was made
// with (Ctrl let go right after Ctrl+V still pastes), a click is seen where it
// happened however late the frame comes, keys typed just before or after a
// click go where the keyboard was or went, and order is kept, also by a text
// field, which inserts a frame's characters before it acts on the one editing
// key it takes. Characters typed after Tab wait until the
// second frame after it: the field that Tab moves to takes keys only from then
// on, and would lose them or leave them to the field it left.
class InputQueue {
public:
    // Records an event; a key event gets the modifiers held at that moment.
    void push(InputEvent event);
    // The events of the next frame.
    FrameInput next_frame();
    // Drops the key presses (auto-repeats included), typed characters and button
    // presses that wait for a frame: they were meant for a blocking dialog that
    // held up the window's frame. Releases, modifier keys and pointer moves stay,
    // so no key or button stays held down for the widgets.
    void drop_presses();
    // Nothing waits for a frame.
    bool empty() const { return pending_.empty(); }

private:
    std::deque<InputEvent> pending_;
    // Modifier keys held (left and right apart): as of the last event pushed, and
    // as of the last event handed out.
    std::uint8_t arriving_keys_ = 0;
    std::uint8_t held_keys_ = 0;
    PointerState pointer_;  // as of the last event handed out
    bool text_waits_ = false;  // the last frame handed out a press of Tab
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

    // This frame ran a blocking dialog (a file dialog): the keys and clicks the
    // window received until the frame ends and that no frame has taken yet were
    // meant for the dialog, and are dropped (InputQueue::drop_presses).
    void drop_waiting_input() { drop_input_ = true; }
    bool waiting_input_dropped() const { return drop_input_; }

    const FrameInput& input() const { return input_; }

private:
    bool repaint_ = false;
    bool close_ = false;
    bool drop_input_ = false;
    std::optional<std::string> title_;
    FrameInput input_;
};

}  // namespace kelvanto
