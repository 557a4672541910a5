// Key events the window library drops, found from what the server sent and put
// back among the ones it reported.

#include "ui/dropped_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvanto {
namespace {

// Each constant is a scancode that DroppedKeys and the names map below key on. The raw values
// reach only read() and reported(), never the expected events.
constexpr std::uint32_t BACKSPACE = 22;  // scancodes as an X server numbers the keys
constexpr std::uint32_t LETTER_X = 53;
constexpr std::uint32_t CONTROL = 37;
// It is left out of the map DroppedKeys is built with, so the last case checks that its dropped
// presses are not put back. The names map still turns its reports into Space.
constexpr std::uint32_t UNNAMED = 200;

// The second field tells a press (true) from a release (false). The time is what the server
// stamped, and the cases compare it between events of one key.
ServerKeyEvent down(std::uint32_t scancode, ServerTime time) { return {scancode, true, time}; }
ServerKeyEvent up(std::uint32_t scancode, ServerTime time) { return {scancode, false, time}; }

// A report of the library: a key event it passed on.
struct Report {
    // It is matched against the scancode of the events read, so it must be one of the constants
    // above.
    std::uint32_t scancode;
    KeyAction action;
};

// What the library read from the server in one go, and what it reported of it.
struct Batch {
    // It is every event the server sent in this batch, in order. All of them are read before any
    // report of the batch is handled.
    std::vector<ServerKeyEvent> sent;
    // These are the events the library passed on, in order. They can include one the server never
    // sent, such as the release made up when the focus goes.
    std::vector<Report> reports;
};

constexpr KeyAction PRESS = KeyAction::Press;
constexpr KeyAction REPEAT = KeyAction::Repeat;
constexpr KeyAction RELEASE = KeyAction::Release;

// The modifiers are always empty, so the whole KeyEvent, modifiers included, can be compared with
// what DroppedKeys returns.
KeyEvent event(Key key, KeyAction action) { return KeyEvent{.key = key, .action = action, .modifiers = {}}; }

// The key events as the window queues them: each report after what is put back
// before it, and after each batch what is put back at its end.
std::vector<KeyEvent> replay(const std::vector<Batch>& batches) {
    // Only three keys are named here. UNNAMED is absent, which is what keeps its dropped events
    // from coming back.
    DroppedKeys dropped({{BACKSPACE, Key::Backspace}, {LETTER_X, Key::X}, {CONTROL, Key::LeftControl}});
    // UNNAMED is here so that every report can be turned into a queued event. at() throws on a
    // scancode that is absent, so a case with an unknown scancode fails loudly.
    const std::unordered_map<std::uint32_t, Key> names{
        {BACKSPACE, Key::Backspace}, {LETTER_X, Key::X}, {CONTROL, Key::LeftControl}, {UNNAMED, Key::Space}};
    std::vector<KeyEvent> queued;
    for (const Batch& batch : batches) {
        // The whole batch is read first, as the library reads it in one go, so the dropped events
        // are known before the first report of the batch.
        for (const ServerKeyEvent& sent : batch.sent) dropped.read(sent);
        for (const Report& r : batch.reports) {
            // Events put back for this report go ahead of it. That is how a dropped Backspace
            // lands before the x typed after it.
            for (const KeyEvent& e : dropped.reported(r.scancode, r.action)) queued.push_back(e);
            queued.push_back(event(names.at(r.scancode), r.action));
        }
        // What is still owed at the batch's end comes last. In "four Backspaces in one
        // millisecond", four pairs are sent and one pair is reported, so three pairs must come
        // back from reported() or from here to reach backspaces(4).
        for (const KeyEvent& e : dropped.all_processed()) queued.push_back(e);
    }
    return queued;
}

// `count` presses and releases of Backspace.
std::vector<KeyEvent> backspaces(int count) {
    // A count of zero gives no events, and count n gives 2n events, with each press followed by
    // its release.
    std::vector<KeyEvent> events;
    for (int i = 0; i < count; ++i) {
        events.push_back(event(Key::Backspace, PRESS));
        events.push_back(event(Key::Backspace, RELEASE));
    }
    return events;
}

TEST(DroppedKeys, PutsBackThePressesDroppedForTheirTimeInTheirPlace) {
    struct Case {
        std::string name;
        std::vector<Batch> batches;
        std::vector<KeyEvent> queued;
    };
    // In the 2^31 case, the third press at 99 + 2^32 is exactly 2^31 after the second at 99 +
    // 2^31. Only two pairs are reported, yet backspaces(3) is expected, so that pair is put back.
    const std::vector<Case> cases{
        {"one a millisecond: nothing dropped",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 101), up(BACKSPACE, 101)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         backspaces(2)},
        {"four Backspaces in one millisecond",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100),
            up(BACKSPACE, 100), down(BACKSPACE, 100), up(BACKSPACE, 100)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         backspaces(4)},
        {"a dropped Backspace goes before the x typed after it",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100), up(BACKSPACE, 100), down(LETTER_X, 100),
            up(LETTER_X, 100)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {LETTER_X, PRESS}, {LETTER_X, RELEASE}}}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS),
          event(Key::Backspace, RELEASE), event(Key::X, PRESS), event(Key::X, RELEASE)}},
        {"over two batches, a later press passed on among dropped ones",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 101)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}}},
          {{up(BACKSPACE, 101), down(BACKSPACE, 101), up(BACKSPACE, 101)}, {{BACKSPACE, RELEASE}}}},
         backspaces(4)},
        {"auto-repeats of a held key",
         {{{down(BACKSPACE, 100), down(BACKSPACE, 133), down(BACKSPACE, 166), up(BACKSPACE, 180)},
           {{BACKSPACE, PRESS}, {BACKSPACE, REPEAT}, {BACKSPACE, REPEAT}, {BACKSPACE, RELEASE}}}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, REPEAT), event(Key::Backspace, REPEAT),
          event(Key::Backspace, RELEASE)}},
        {"a press at the time of the last one while the key is held is a copy",
         {{{down(BACKSPACE, 100), down(BACKSPACE, 100), up(BACKSPACE, 120)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         backspaces(1)},
        {"a release the library makes up when the window loses the focus",
         {{{down(CONTROL, 100)}, {{CONTROL, PRESS}, {CONTROL, RELEASE}}}},
         {event(Key::LeftControl, PRESS), event(Key::LeftControl, RELEASE)}},
        {"three Backspaces sent at time 0: each passed on",
         {{{down(BACKSPACE, 0), up(BACKSPACE, 0), down(BACKSPACE, 0), up(BACKSPACE, 0), down(BACKSPACE, 0),
            up(BACKSPACE, 0)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS},
            {BACKSPACE, RELEASE}}}},
         backspaces(3)},
        {"time 0 over two batches, an x between",
         {{{down(BACKSPACE, 0), up(BACKSPACE, 0), down(LETTER_X, 0), up(LETTER_X, 0)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {LETTER_X, PRESS}, {LETTER_X, RELEASE}}},
          {{down(BACKSPACE, 0), up(BACKSPACE, 0)}, {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::X, PRESS),
          event(Key::X, RELEASE), event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE)}},
        {"time 0 after a press with a server time is dropped",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 0), up(BACKSPACE, 0), down(LETTER_X, 0),
            up(LETTER_X, 0)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {LETTER_X, PRESS}, {LETTER_X, RELEASE}}}},
         {event(Key::Backspace, PRESS), event(Key::Backspace, RELEASE), event(Key::Backspace, PRESS),
          event(Key::Backspace, RELEASE), event(Key::X, PRESS), event(Key::X, RELEASE)}},
        {"a server time after time 0 passes, and is the time to pass from then on",
         {{{down(BACKSPACE, 0), up(BACKSPACE, 0), down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100),
            up(BACKSPACE, 100)},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         backspaces(3)},
        {"later by less than 2^31 passes, by 2^31 is dropped",
         {{{down(BACKSPACE, 100), up(BACKSPACE, 100), down(BACKSPACE, 100 + (1ul << 31) - 1),
            up(BACKSPACE, 100 + (1ul << 31) - 1), down(BACKSPACE, 99 + (2ul << 31)), up(BACKSPACE, 99 + (2ul << 31))},
           {{BACKSPACE, PRESS}, {BACKSPACE, RELEASE}, {BACKSPACE, PRESS}, {BACKSPACE, RELEASE}}}},
         backspaces(3)},
        {"a key the program does not name is not put back",
         {{{down(UNNAMED, 100), up(UNNAMED, 100), down(UNNAMED, 100), up(UNNAMED, 100)},
           {{UNNAMED, PRESS}, {UNNAMED, RELEASE}}}},
         {event(Key::Space, PRESS), event(Key::Space, RELEASE)}},
    };
    // The whole queued sequence is compared, order included. The case's name is streamed so that a
    // failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(replay(c.batches), c.queued) << c.name;
}

}  // namespace
}  // namespace kelvanto
