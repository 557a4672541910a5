#include "ui/dropped_keys.hpp"

#include <algorithm>

namespace kelvanto {

void DroppedKeys::read(ServerKeyEvent event) { unreported_.push_back(event); }

std::vector<KeyEvent> DroppedKeys::reported(std::uint32_t scancode, KeyAction action) {
    const bool press = action != KeyAction::Release;
    // Reports come in the order the events were read: this one is the first
    // such event still waiting, and the ones before it were dropped.
    const auto match = std::ranges::find(unreported_, ServerKeyEvent{scancode, press});
    std::vector<KeyEvent> dropped;
    if (match != unreported_.end()) {
        dropped = put_back(match);
        unreported_.pop_front();  // the match, now first
    }
    if (press) {
        library_down_.insert(scancode);
    } else {
        library_down_.erase(scancode);
    }
    return dropped;
}

std::vector<KeyEvent> DroppedKeys::all_processed() { return put_back(unreported_.end()); }

std::vector<KeyEvent> DroppedKeys::put_back(std::deque<ServerKeyEvent>::iterator end) {
    std::vector<KeyEvent> events;
    for (auto it = unreported_.begin(); it != end; ++it) {
        const auto key = keys_.find(it->scancode);
        if (key == keys_.end()) continue;
        if (it->press) {
            // A press of a key the library holds down is a copy, or an auto-repeat it
            // took as one; either way nothing was lost.
            if (library_down_.contains(it->scancode) || put_back_down_.contains(it->scancode)) continue;
            put_back_down_.insert(it->scancode);
            events.push_back(KeyEvent{.key = key->second, .action = KeyAction::Press, .modifiers = {}});
        } else if (put_back_down_.erase(it->scancode) > 0) {
            events.push_back(KeyEvent{.key = key->second, .action = KeyAction::Release, .modifiers = {}});
        }
    }
    unreported_.erase(unreported_.begin(), end);
    return events;
}

}  // namespace kelvanto
