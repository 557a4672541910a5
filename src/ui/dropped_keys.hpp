#pragma once
// Key presses that the window library takes for copies and drops, found again.
// GLFW on X11 drops a key press whose server time (in milliseconds) is that of
// the key's last press: an input method may hand a press back a second time, and
// that copy has the same time. Keys sent faster than one a millisecond (keys
// pasted or replayed by a remote desktop or an input tool) share their time
// too: a press of Backspace, an arrow or Enter is then lost together with its
// release, though the characters of such keys still arrive. The window records
// every key event that it reads from the server, in order; matched against the
// key events the library reports, the ones it dropped show, and are put back in
// place. A press is put back only while the library holds its key released (a
// copy of a press that was reported never is), and a release only after a press
// that was put back. Nothing here needs a window.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ui/frame_input.hpp"

namespace kelvanto {

// A key event as the window system's server sent it: the key by the server's
// number for it (the library's scancode) and whether it went down or up.
struct ServerKeyEvent {
    std::uint32_t scancode = 0;
    bool press = false;
    bool operator==(const ServerKeyEvent&) const = default;
};

class DroppedKeys {
public:
    // `keys` names the key of each scancode that the program knows.
    explicit DroppedKeys(std::unordered_map<std::uint32_t, Key> keys) : keys_(std::move(keys)) {}

    // An event read from the server, in the order they are read.
    void read(ServerKeyEvent event);
    // The library reports an event of `scancode` (a press, an auto-repeat or a
    // release): the events that it dropped before this one, to go first. A report
    // that matches no event read (the releases the library makes up when the
    // window loses the focus) puts nothing back.
    std::vector<KeyEvent> reported(std::uint32_t scancode, KeyAction action);
    // The library has dealt with every event read so far: those it did not
    // report and that are put back.
    std::vector<KeyEvent> all_processed();

private:
    // Of the events read and not reported in [begin, end), those that go back, in
    // order; they leave the events waiting for a report.
    std::vector<KeyEvent> put_back(std::deque<ServerKeyEvent>::iterator end);

    std::unordered_map<std::uint32_t, Key> keys_;
    std::deque<ServerKeyEvent> unreported_;              // read, not matched to a report yet
    std::unordered_set<std::uint32_t> library_down_;     // keys the library holds pressed
    std::unordered_set<std::uint32_t> put_back_down_;    // keys down by a press put back
};

}  // namespace kelvanto
