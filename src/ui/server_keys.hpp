#pragma once
// A window's key events as Xlib reads them from the X server, recorded where
// GLFW reads keys through an X input context: there GLFW drops the presses it
// takes for an input method's copies, and ui/dropped_keys finds them in the
// record. Every key event passes through Xlib's conversion from the server's
// form to its own, whoever reads it, so the record hooks that conversion.
// Xlib gives a conversion no data of its own: the record hangs on the display,
// where Xlib lets a library keep its data.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ui/dropped_keys.hpp"
#include "ui/frame_input.hpp"

struct _XDisplay;  // Xlib's Display

namespace kelvanto {

// Whether the key events of `window` (an X window id) go through an X input
// context made for it. Xlib forgets the context's hold on the window while the
// window is out of the keyboard's focus, so ask before the window has dealt
// with any event.
bool has_input_context(_XDisplay* display, unsigned long window);

class ServerKeyRecording {
public:
    // Records the key events of `window` from now on when they go through an
    // input context (asked as `has_input_context` asks), and nothing otherwise.
    // `keys` names the key of each scancode that the program knows. The display
    // stays open while the recording lasts.
    ServerKeyRecording(_XDisplay* display, unsigned long window, std::unordered_map<std::uint32_t, Key> keys);
    ~ServerKeyRecording();
    ServerKeyRecording(const ServerKeyRecording&) = delete;
    ServerKeyRecording& operator=(const ServerKeyRecording&) = delete;

    // The presses dropped among the events recorded, to be matched against the
    // events GLFW reports; none when nothing is recorded.
    DroppedKeys* dropped() const;

    struct Hook;  // what the recording keeps on the display

private:
    _XDisplay* display_;
    std::unique_ptr<Hook> hook_;  // while recording
};

}  // namespace kelvanto
