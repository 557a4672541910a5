// Key events the window library drops, found by matching what the server sent
// against what the library reported.

#include "ui/dropped_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvanto {
namespace {

constexpr std::uint32_t BACKSPACE = 22;  // scancodes as an X server numbers the keys
constexpr std::uint32_t LETTER_X = 53;
constexpr std::uint32_t CONTROL = 37;
constexpr std::uint32_t UNNAMED = 200;

// What the server sent, in order: a press or a release of a key.
struct Sent {
    std::uint32_t scancode;
    bool press;
};
Sent down(std::uint32_t scancode) { return {scancode, true}; }
Sent up(std::uint32_t scancode) { return {scancode, false}; }

// A report of the library: a key event it passed on.
struct Report {
    std::uint32_t scancode;
    KeyAction action;
};

KeyEvent event(Key key, KeyAction action) { return KeyEvent{.key = key, .action = action, .modifiers = {}}; }

// Every event read first, then the reports, then the end of the batch: the key
// events as the window queues them, put back ones included.
std::vector<KeyEvent> replay(const std::vector<Sent>& sent, const std::vector<Report>& reports) {
    DroppedKeys dropped({{BACKSPACE, Key::Backspace}, {LETTER_X, Key::X}, {CONTROL, Key::LeftControl}});
    const std::unordered_map<std::uint32_t, Key> names{
        {BACKSPACE, Key::Backspace}, {LETTER_X, Key::X}, {CONTROL, Key::LeftControl}, {UNNAMED, Key::Space}};
    for (const Sent& s : sent) dropped.read(ServerKeyEvent{s.scancode, s.press});
    std::vector<KeyEvent> queued;
    for (const Report& r : reports) {
        for (const KeyEvent& e : dropped.reported(r.scancode, r.action)) queued.push_back(e);
        queued.push_back(event(names.at(r.scancode), r.action));
    }
    for (const KeyEvent& e : dropped.all_processed()) queued.push_back(e);
    return queued;
}

TEST(DroppedKeys, PutsBackWhatTheLibraryDroppedInItsPlace) {
    constexpr KeyAction PRESS = KeyAction::Press;
    constexpr KeyAction REPEAT = KeyAction::Repeat;
    constexpr KeyAction RELEASE = KeyAction::Release;
    struct Case {
        std::string name;
        std::vector<Sent> sent;
        std::vector<Report> reports;
        std::vector<KeyEvent> queued;
    };
    const std::vector<Case> cases{
        {"nothing dropped",
         {down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE)},
         {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}, {BACKSPACE, RELEASE}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS),
          event(Key::Backspace, RELEASE)}},
        {"three of four Backspaces in one millisecond",
         {down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE),
          down(BACKSPACE), up(BACKSPACE)},
         {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS),
          event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE),
          event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE)}},
        {"a dropped Backspace goes before the x typed after it",
         {down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE), down(LETTER_X), up(LETTER_X)},
         {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {LETTER_X, PRESS}, {LETTER_X, RELEASE}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS),
          event(Key::Backspace, RELEASE), event(Key::X, PRESS), event(Key::X, RELEASE)}},
        {"auto-repeats of a held key: presses while the library holds it down",
         {down(BACKSPACE), down(BACKSPACE), down(BACKSPACE), up(BACKSPACE)},
         {{BACKSPACE, PRESS}, {BACKSPACE, REPEAT}, {BACKSPACE, RELEASE}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, REPEAT), event(Key::Backspace, RELEASE)}},
        {"a server without its own auto-repeat releases: the releases the library takes for repeats stay out",
         {down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE), down(BACKSPACE), up(BACKSPACE)},
         {{BACKSPACE, PRESS}, {BACKSPACE, REPEAT}, {BACKSPACE, REPEAT}, {BACKSPACE, RELEASE}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, REPEAT), event(Key::Backspace, REPEAT),
          event(Key::Backspace, RELEASE)}},
        {"a release the library makes up when the window loses the focus matches nothing",
         {down(CONTROL)},
         {{CONTROL, PRESS}, {CONTROL, RELEASE}},
         {event(Key::LeftControl, PRESS), event(Key::LeftControl, RELEASE)}},
        {"a key the program does not name is not put back",
         {down(UNNAMED), up(UNNAMED), down(UNNAMED), up(UNNAMED)},
         {{UNNAMED, PRESS}, {UNNAMED, RELEASE}},
         {event(Key::Space, PRESS), event(Key::Space, RELEASE)}},
    };
    for (const Case& c : cases) EXPECT_EQ(replay(c.sent, c.reports), c.queued) << c.name;
}

// Events read later (after the library's batch) wait for their own reports.
TEST(DroppedKeys, EventsReadAfterABatchWaitForTheirReports) {
    DroppedKeys dropped({{BACKSPACE, Key::Backspace}});
    dropped.read(ServerKeyEvent{BACKSPACE, true});
    EXPECT_TRUE(dropped.reported(BACKSPACE, KeyAction::Press).empty());
    EXPECT_TRUE(dropped.all_processed().empty());
    dropped.read(ServerKeyEvent{BACKSPACE, false});
    EXPECT_TRUE(dropped.reported(BACKSPACE, KeyAction::Release).empty());
    dropped.read(ServerKeyEvent{BACKSPACE, true});
    dropped.read(ServerKeyEvent{BACKSPACE, false});
    EXPECT_EQ(dropped.all_processed(), (std::vector<KeyEvent>{event(Key::Backspace, KeyAction::Press),
                                                             event(Key::Backspace, KeyAction::Release)}));
    EXPECT_TRUE(dropped.all_processed().empty());
}

}  // namespace
}  // namespace kelvanto
