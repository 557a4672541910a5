#pragma once
// Key presses that the window library takes for copies and drops, found again.
// Where GLFW on X11 reads keys through an input context, it keeps for each key
// the server time (in milliseconds) of the last press it passed on, 0 at first,
// and passes a press on only when that time is 0 or the press is later than it
// by less than 2^31; it drops any other press, since an input method may hand a
// press back a second time, and that copy has the same time. Keys sent faster
// than one a millisecond (keys pasted or replayed by a remote desktop or an
// input tool) share their time too: a press of Backspace, an arrow or Enter is
// then lost together with its release (the library holds the key released),
// though the characters of such keys still arrive. Keys that a program sends to
// the window (scripting tools, remote desktops, on-screen keyboards) mostly
// carry the time 0: such a press passes while the key's last press passed on
// came at time 0 too, and is dropped once a press with a server time passed.
// The window records every key event that it reads from the server, in order
// and with its time, which tells the presses the library drops; matched against
// the key events the library reports, they are put back in place, with their
// releases. A press dropped while the library holds its key down is a copy, and
// stays out. Nothing here needs a window.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ui/frame_input.hpp"

namespace kelvanto {

// A server's time in milliseconds, as wide as the window system's own type for
// it: the library's comparison of times wraps around at that width.
using ServerTime = unsigned long;

// A key event as the window system's server sent it: the key by the server's
// number for it (the library's scancode), whether it went down or up, and the
// server's time of it (the sender's choice, mostly 0, for an event that a
// program sent).
struct ServerKeyEvent {
    std::uint32_t scancode = 0;
    bool press = false;
    ServerTime time = 0;
    bool operator==(const ServerKeyEvent&) const = default;
};

class DroppedKeys {
public:
    // `keys` names the key of each scancode that the program knows.
    explicit DroppedKeys(std::unordered_map<std::uint32_t, Key> keys) : keys_(std::move(keys)) {}

    // An event read from the server, in the order they are read (which is the
    // order the library deals with them).
    void read(const ServerKeyEvent& event);
    // The library reports an event of `scancode` (a press, an auto-repeat or a
    // release): the events that it dropped before this one, to go first. A report
    // that matches no event read (the releases the library makes up when the
    // window loses the focus) puts nothing back.
    std::vector<KeyEvent> reported(std::uint32_t scancode, KeyAction action);
    // The library has dealt with every event read so far: those it dropped.
    std::vector<KeyEvent> all_processed();

private:
    struct Read {
        std::uint32_t scancode = 0;
        bool press = false;
        bool dropped = false;  // the library drops it
    };
    // The events dropped among those read before `end`, in order; all of them
    // leave the events waiting for a report.
    std::vector<KeyEvent> put_back(std::deque<Read>::iterator end);

    std::unordered_map<std::uint32_t, Key> keys_;
    std::deque<Read> unreported_;                             // read, not reported yet
    // The time of the last press passed on, by key; a key without one counts as 0,
    // as in the library's table, which starts out zeroed.
    std::unordered_map<std::uint32_t, ServerTime> last_press_;
    std::unordered_set<std::uint32_t> release_dropped_;      // keys whose next release goes with a dropped press
    std::unordered_set<std::uint32_t> held_;                 // keys the library holds pressed, as of the last read
};

}  // namespace kelvanto
