#include "ui/frame_input.hpp"

#include <algorithm>

namespace kelvanto {

namespace {

bool is_press(const KeyEvent& event) { return event.action != KeyAction::Release; }

Modifiers modifiers_of(std::uint8_t keys) {
    // Bits 0-3 are the left Shift, Control, Alt, Super; bits 4-7 the right ones.
    const auto held = [keys](int bit) { return (keys & (1u << bit)) != 0 || (keys & (1u << (bit + 4))) != 0; };
    return Modifiers{.shift = held(0), .ctrl = held(1), .alt = held(2), .super = held(3)};
}

std::uint8_t mask_of(const Modifiers& m) {
    return static_cast<std::uint8_t>((m.shift ? 0x11 : 0) | (m.ctrl ? 0x22 : 0) | (m.alt ? 0x44 : 0) |
                                     (m.super ? 0x88 : 0));
}

// A press that a text field acts on as a key of its own rather than by the
// character it types: it moves the caret, deletes, ends a line, leaves the field,
// or is a shortcut (Ctrl, Alt or Super held). An auto-repeat is one more press.
bool is_editing_press(const KeyEvent& event) {
    if (event.action == KeyAction::Release || modifier_bit(event.key) >= 0) return false;
    switch (event.key) {
    case Key::Escape:
    case Key::Enter:
    case Key::KeypadEnter:
    case Key::Tab:
    case Key::Backspace:
    case Key::Insert:
    case Key::Delete:
    case Key::Right:
    case Key::Left:
    case Key::Down:
    case Key::Up:
    case Key::PageUp:
    case Key::PageDown:
    case Key::Home:
    case Key::End: return true;
    default: break;
    }
    return event.modifiers.ctrl || event.modifiers.alt || event.modifiers.super;
}

void track_modifier(std::uint8_t& keys, const KeyEvent& event) {
    const int bit = modifier_bit(event.key);
    if (bit < 0 || event.action == KeyAction::Repeat) return;
    if (event.action == KeyAction::Press) {
        keys = static_cast<std::uint8_t>(keys | (1u << bit));
    } else {
        keys = static_cast<std::uint8_t>(keys & ~(1u << bit));
    }
}

}  // namespace

int modifier_bit(Key key) {
    const int code = static_cast<int>(key);
    if (code < static_cast<int>(Key::LeftShift) || code > static_cast<int>(Key::RightSuper)) return -1;
    return code - static_cast<int>(Key::LeftShift);
}

FrameInput::FrameInput(std::vector<InputEvent> events, Modifiers held, PointerState pointer)
    : events_(std::move(events)), held_(held), pointer_(pointer) {}

bool FrameInput::pressed(Key key) const {
    return std::ranges::any_of(events_, [key](const InputEvent& e) {
        const auto* k = std::get_if<KeyEvent>(&e);
        return k && k->key == key && is_press(*k);
    });
}

std::size_t FrameInput::remove_presses(Key key, Modifiers unless_held) {
    const std::uint8_t unless = mask_of(unless_held);
    const auto removed = std::erase_if(events_, [&](const InputEvent& e) {
        const auto* k = std::get_if<KeyEvent>(&e);
        return k && k->key == key && is_press(*k) && (mask_of(k->modifiers) & unless) == 0;
    });
    if (removed > 0 && std::ranges::find(removed_, key) == removed_.end()) removed_.push_back(key);
    return removed;
}

void InputQueue::push(InputEvent event) {
    if (auto* k = std::get_if<KeyEvent>(&event)) {
        track_modifier(arriving_keys_, *k);
        k->modifiers = modifiers_of(arriving_keys_);
    }
    pending_.push_back(std::move(event));
}

void InputQueue::drop_presses() {
    std::erase_if(pending_, [](const InputEvent& event) {
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            return k->action != KeyAction::Release && modifier_bit(k->key) < 0;
        }
        if (const auto* b = std::get_if<ButtonEvent>(&event)) return b->pressed;
        return std::holds_alternative<TextEvent>(event);
    });
}

FrameInput InputQueue::next_frame() {
    std::vector<InputEvent> events;
    std::vector<Key> modifiers_touched;
    std::array<bool, MOUSE_BUTTONS> buttons_touched{};
    bool any_button = false;
    bool any_press = false;  // of a key other than a modifier, or of a button
    bool tab = false;
    bool text = false;      // a character was typed in this frame
    bool editing = false;   // an editing key was pressed in this frame
    bool keyboard = false;  // a character typed or a key other than a modifier pressed
    while (!pending_.empty()) {
        const InputEvent& event = pending_.front();
        // A text field inserts all of a frame's characters first and then acts on
        // one editing key: characters and an editing key in one frame would change
        // places (Backspace then x gives x then Backspace), and a second editing
        // key would be lost (the toolkit counts one press of a key per frame). So
        // an editing key gets a frame without characters or another editing key,
        // in either order.
        if (std::holds_alternative<TextEvent>(event)) {
            if (text_waits_ || tab || editing) break;
            text = true;
        }
        // Keys and clicks keep their order too: a click may move the keyboard
        // focus (or give it back, as the toolbar does), and widgets read a frame's
        // clicks before its keys. So keys typed before a click, and keys typed
        // after one, get frames apart from it.
        const auto* key_event = std::get_if<KeyEvent>(&event);
        const bool typing = std::holds_alternative<TextEvent>(event) ||
                            (key_event && modifier_bit(key_event->key) < 0 && is_press(*key_event));
        if ((typing && any_button) || (std::holds_alternative<ButtonEvent>(event) && keyboard)) break;
        keyboard = keyboard || typing;
        // A second change of one modifier or button in a frame would cancel the
        // first for widgets that read held-down state, and a pointer that moves on
        // after a click would carry the click along: such an event waits for the
        // next frame. So does a modifier that changes after a press or a typed
        // character in the frame: widgets read the modifiers once per frame, and
        // Ctrl let go just after Ctrl+V would otherwise turn the paste into a plain
        // "v" on a slow frame, or Ctrl pressed just after an "x" drop the x (a
        // text field takes no characters while Ctrl is held).
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            if (is_editing_press(*k)) {
                if (text || editing) break;
                editing = true;
            }
            const bool modifier = modifier_bit(k->key) >= 0;
            if (modifier && k->action != KeyAction::Repeat) {
                if (std::ranges::find(modifiers_touched, k->key) != modifiers_touched.end()) break;
                if (any_press || text) break;
                modifiers_touched.push_back(k->key);
                track_modifier(held_keys_, *k);
            }
            any_press = any_press || (!modifier && is_press(*k));
            tab = tab || (k->key == Key::Tab && is_press(*k));
        } else if (const auto* b = std::get_if<ButtonEvent>(&event)) {
            if (b->button >= 0 && b->button < MOUSE_BUTTONS) {
                if (buttons_touched[b->button]) break;
                buttons_touched[b->button] = true;
                any_button = true;
                any_press = any_press || b->pressed;
                pointer_.down[b->button] = b->pressed;
            }
        } else if (const auto* move = std::get_if<PointerMove>(&event)) {
            if (any_button) break;
            pointer_.position = *move;
        } else if (std::holds_alternative<PointerLeave>(event)) {
            if (any_button) break;
            pointer_.position.reset();
        }
        events.push_back(event);
        pending_.pop_front();
    }
    text_waits_ = tab;
    return FrameInput(std::move(events), modifiers_of(held_keys_), pointer_);
}

}  // namespace kelvanto
