#include "ui/dropped_keys.hpp"

#include <algorithm>

namespace kelvanto {

namespace {

// Whether the library passes on a press at `time` of a key whose last press it
// passed on was at `last`: when there was none, or it came at time 0 (the
// difference is then the time itself), or this one is later by less than 2^31
// in the wrapping arithmetic of the time's type.
bool passes(ServerTime last, ServerTime time) {
    const ServerTime since = time - last;
    return since == time || (since > 0 && since < (ServerTime{1} << 31));
}

}  // namespace

void DroppedKeys::read(const ServerKeyEvent& event) {
    Read read{.scancode = event.scancode, .press = event.press, .dropped = false};
    if (event.press) {
        ServerTime& last = last_press_[event.scancode];
        if (passes(last, event.time)) {
            last = event.time;
            held_.insert(event.scancode);
        } else if (!held_.contains(event.scancode)) {
            // Dropped while the library holds the key released: its release is
            // dropped too. (Dropped while it holds the key down, it is a copy.)
            read.dropped = true;
            release_dropped_.insert(event.scancode);
        }
    } else if (release_dropped_.erase(event.scancode) > 0) {
        read.dropped = true;
    } else {
        held_.erase(event.scancode);
    }
    unreported_.push_back(read);
}

std::vector<KeyEvent> DroppedKeys::reported(std::uint32_t scancode, KeyAction action) {
    const bool press = action != KeyAction::Release;
    // Reports come in the order the events were read: this one is the first such
    // event still waiting that the library passes on.
    const auto match = std::ranges::find_if(unreported_, [&](const Read& read) {
        return read.scancode == scancode && read.press == press && !read.dropped;
    });
    if (match == unreported_.end()) return {};
    std::vector<KeyEvent> dropped = put_back(match);
    unreported_.pop_front();  // the match, now first
    return dropped;
}

std::vector<KeyEvent> DroppedKeys::all_processed() { return put_back(unreported_.end()); }

std::vector<KeyEvent> DroppedKeys::put_back(std::deque<Read>::iterator end) {
    std::vector<KeyEvent> events;
    for (auto it = unreported_.begin(); it != end; ++it) {
        const auto key = keys_.find(it->scancode);
        if (!it->dropped || key == keys_.end()) continue;
        events.push_back(KeyEvent{.key = key->second, .action = it->press ? KeyAction::Press : KeyAction::Release,
                                  .modifiers = {}});
    }
    unreported_.erase(unreported_.begin(), end);
    return events;
}

}  // namespace kelvanto
