// How key and text events are handed out frame by frame, without a window.

#include "ui/frame_input.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "support/headless_ui.hpp"

namespace kelvanto {
namespace {

KeyEvent press(Key key) { return KeyEvent{.key = key, .action = KeyAction::Press, .modifiers = {}}; }
KeyEvent repeat(Key key) { return KeyEvent{.key = key, .action = KeyAction::Repeat, .modifiers = {}}; }
KeyEvent release(Key key) { return KeyEvent{.key = key, .action = KeyAction::Release, .modifiers = {}}; }

// The events of a frame with the modifiers the queue filled in left out.
std::vector<InputEvent> bare(const FrameInput& frame) {
    std::vector<InputEvent> events = frame.events();
    for (InputEvent& e : events) {
        if (auto* k = std::get_if<KeyEvent>(&e)) k->modifiers = {};
    }
    return events;
}

// The toolkit sees a key other than a modifier as down in the frame that pressed
// it: a press and its release need no frame each, and plain keys typed quickly
// share a frame with their characters.
TEST(InputQueue, TypingKeepsTheOrderOfKeysAndCharactersInOneFrame) {
    InputQueue queue;
    for (const auto& [key, character] : {std::pair{Key::A, U'a'}, std::pair{Key::B, U'b'}}) {
        queue.push(press(key));
        queue.push(TextEvent{character});
        queue.push(release(key));
    }
    const std::vector<InputEvent> expected{press(Key::A), TextEvent{U'a'}, release(Key::A),
                                           press(Key::B), TextEvent{U'b'}, release(Key::B)};
    const FrameInput frame = queue.next_frame();
    EXPECT_EQ(bare(frame), expected);
    EXPECT_TRUE(frame.pressed(Key::A));
    EXPECT_TRUE(queue.empty());
}

// Keys that a slow frame gathered, rolled over or pressed again and again
// (keys sent in a burst, a held key's auto-repeats), reach the toolkit's
// multi-line text field, fed from the queue as a window feeds it, each press
// once and in the order they were pressed: the field inserts a frame's
// characters before it acts on an editing key, and takes one press of a key per
// frame.
TEST(InputQueue, EveryKeyPressReachesATextFieldOnceAndInOrder) {
    struct Case {
        const char* name;
        std::vector<Key> caret_moves;  // pressed and let go one by one first, from the end
        std::vector<InputEvent> events;
        std::string text;
    };
    const auto taps = [](Key key, int count) {
        std::vector<InputEvent> events;
        for (int i = 0; i < count; ++i) {
            events.emplace_back(press(key));
            events.emplace_back(release(key));
        }
        return events;
    };
    const auto then = [](std::vector<InputEvent> events, const std::vector<InputEvent>& more) {
        events.insert(events.end(), more.begin(), more.end());
        return events;
    };
    const std::vector<Case> cases{
        {"Backspace, then x", {},
         {press(Key::Backspace), press(Key::X), TextEvent{U'x'}, release(Key::Backspace), release(Key::X)},
         "abcdefgx"},
        {"Enter, then h", {},
         {press(Key::Enter), press(Key::H), TextEvent{U'h'}, release(Key::Enter), release(Key::H)}, "abcdefgh\nh"},
        {"Keypad Enter, then h", {},
         {press(Key::KeypadEnter), press(Key::H), TextEvent{U'h'}, release(Key::KeypadEnter), release(Key::H)},
         "abcdefgh\nh"},
        {"Left, then x", {},
         {press(Key::Left), press(Key::X), TextEvent{U'x'}, release(Key::Left), release(Key::X)}, "abcdefgxh"},
        {"Home, then x", {},
         {press(Key::Home), press(Key::X), TextEvent{U'x'}, release(Key::X), release(Key::Home)}, "xabcdefgh"},
        {"Backspace and Delete", {Key::Left},
         {press(Key::Backspace), press(Key::Delete), release(Key::Backspace), release(Key::Delete)}, "abcdef"},
        {"x, then Backspace", {},
         {press(Key::X), TextEvent{U'x'}, press(Key::Backspace), release(Key::X), release(Key::Backspace)},
         "abcdefgh"},
        {"x and y, then Left, then z", {},
         {press(Key::X), TextEvent{U'x'}, press(Key::Y), TextEvent{U'y'}, press(Key::Left), press(Key::Z),
          TextEvent{U'z'}, release(Key::X), release(Key::Y), release(Key::Left), release(Key::Z)},
         "abcdefghxzy"},
        {"four Backspaces", {}, taps(Key::Backspace, 4), "abcd"},
        {"six Backspaces", {}, taps(Key::Backspace, 6), "ab"},
        {"four Deletes from the line start", {Key::Home}, taps(Key::Delete, 4), "efgh"},
        {"six Lefts, then x", {}, then(taps(Key::Left, 6), {press(Key::X), TextEvent{U'x'}, release(Key::X)}),
         "abxcdefgh"},
        {"Left, x, then Ctrl+End", {},
         {press(Key::Left), release(Key::Left), press(Key::X), TextEvent{U'x'}, release(Key::X),
          press(Key::LeftControl), press(Key::End), release(Key::LeftControl), release(Key::End), press(Key::Y),
          TextEvent{U'y'}, release(Key::Y)},
         "abcdefgxhy"},
        {"Backspace held, repeated three times", {},
         {press(Key::Backspace), repeat(Key::Backspace), repeat(Key::Backspace), repeat(Key::Backspace),
          release(Key::Backspace)},
         "abcd"},
        {"Left held, then x typed while it repeats", {},
         {press(Key::Left), repeat(Key::Left), press(Key::X), TextEvent{U'x'}, repeat(Key::Left), release(Key::X),
          release(Key::Left)},
         "abcdefxgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessUi toolkit;
        std::string text = "abcdefgh";
        const auto field = [&](Ui& ui) {
            ui.central_panel([&] { ImGui::InputTextMultiline("##field", &text, ImVec2(-FLT_MIN, -FLT_MIN)); });
        };
        InputQueue queue;
        toolkit.frames(queue, field);  // the field is there to click
        testing::push_click(queue, 700, 500);  // below the text: the caret goes to its end
        toolkit.frames(queue, field);
        for (const Key key : c.caret_moves) {
            testing::push_key(queue, key);
            toolkit.frames(queue, field);
        }
        for (const InputEvent& e : c.events) queue.push(e);
        toolkit.frames(queue, field);
        EXPECT_EQ(text, c.text);
    }
}

// A character typed just before a click on a button (drawn before the field, as
// a toolbar is) still reaches the field that had the keyboard: the click takes
// the keyboard away only from the frame after.
TEST(InputQueue, KeysTypedJustBeforeAClickGoWhereTheKeyboardWas) {
    testing::HeadlessUi toolkit;
    std::string text = "ab";
    int clicks = 0;
    const auto window = [&](Ui& ui) {
        ui.top_panel("toolbar", [&] {
            if (ImGui::Button("Save")) ++clicks;
        });
        ui.central_panel([&] { ImGui::InputTextMultiline("##field", &text, ImVec2(-FLT_MIN, -FLT_MIN)); });
    };
    InputQueue queue;
    toolkit.frames(queue, window);
    testing::push_click(queue, 700, 500);
    toolkit.frames(queue, window);
    queue.push(TextEvent{U'c'});
    testing::push_click(queue, 20, 15);
    toolkit.frames(queue, window);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(clicks, 1);
}

// Tab moves the focus at the end of its frame and the next field takes keys a
// frame later: characters typed quickly after it, as a slow frame collects them,
// wait until then instead of going to the field Tab left or being dropped.
TEST(InputQueue, CharactersTypedAfterTabWaitUntilTheSecondFrameAfterIt) {
    InputQueue queue;
    queue.push(TextEvent{U'a'});
    queue.push(press(Key::Tab));
    queue.push(TextEvent{U'9'});
    queue.push(release(Key::Tab));
    queue.push(press(Key::Tab));
    queue.push(press(Key::B));
    queue.push(TextEvent{U'b'});
    std::vector<std::vector<InputEvent>> frames;
    while (!queue.empty()) frames.push_back(bare(queue.next_frame()));
    const std::vector<std::vector<InputEvent>> expected{
        {TextEvent{U'a'}},
        {press(Key::Tab)},
        {},
        {TextEvent{U'9'}, release(Key::Tab)},
        {press(Key::Tab), press(Key::B)},
        {},
        {TextEvent{U'b'}},
    };
    EXPECT_EQ(frames, expected);
}

// An auto-repeat is one more press: of an editing key it gets a frame of its
// own, like a press; of a plain key it shares a frame with its character.
TEST(InputQueue, AutoRepeatsAreFurtherPresses) {
    InputQueue queue;
    queue.push(press(Key::Z));
    queue.push(TextEvent{U'z'});
    queue.push(repeat(Key::Z));
    queue.push(TextEvent{U'z'});
    const FrameInput typed = queue.next_frame();
    EXPECT_EQ(typed.events().size(), 4u);
    EXPECT_TRUE(typed.pressed(Key::Z));
    EXPECT_FALSE(typed.pressed(Key::Y));

    queue.push(press(Key::LeftControl));
    queue.push(press(Key::Z));
    queue.push(repeat(Key::Z));
    queue.push(repeat(Key::Z));
    std::vector<std::vector<InputEvent>> frames;
    while (!queue.empty()) frames.push_back(bare(queue.next_frame()));
    const std::vector<std::vector<InputEvent>> expected{
        {press(Key::LeftControl), press(Key::Z)}, {repeat(Key::Z)}, {repeat(Key::Z)}};
    EXPECT_EQ(frames, expected);
}

TEST(InputQueue, EitherKeyOfAModifierHoldsIt) {
    InputQueue queue;
    queue.push(press(Key::LeftShift));
    queue.push(press(Key::RightShift));
    EXPECT_TRUE(queue.next_frame().modifiers().shift);
    queue.push(release(Key::LeftShift));
    EXPECT_TRUE(queue.next_frame().modifiers().shift);
    queue.push(release(Key::RightShift));
    EXPECT_FALSE(queue.next_frame().modifiers().shift);
}

// Each key event carries the modifiers held when it happened; the frame reports
// those held after its events.
TEST(InputQueue, ModifiersFollowTheEventsHandedOut) {
    InputQueue queue;
    queue.push(press(Key::LeftAlt));
    queue.push(press(Key::Tab));
    queue.push(release(Key::LeftAlt));
    queue.push(release(Key::Tab));
    const FrameInput first = queue.next_frame();
    ASSERT_EQ(first.events().size(), 2u);
    EXPECT_TRUE(first.pressed(Key::Tab));
    const auto& tab = std::get<KeyEvent>(first.events()[1]);
    EXPECT_EQ(tab.key, Key::Tab);
    EXPECT_EQ(tab.modifiers, (Modifiers{.shift = false, .ctrl = false, .alt = true, .super = false}));
    EXPECT_TRUE(first.modifiers().alt);
    // Alt's release waits for the next frame, so that Alt was held for one.
    const FrameInput second = queue.next_frame();
    EXPECT_FALSE(second.modifiers().alt);
    EXPECT_EQ(std::get<KeyEvent>(second.events().back()).modifiers, Modifiers{});
}

// Ctrl let go in the frame that presses V (a slow frame, or keys rolled over): the
// press is handed out while Ctrl is still held, and the release waits, so that
// widgets that read the modifiers once per frame see Ctrl+V. The same holds for a
// modifier pressed after a key or a click in the frame.
TEST(InputQueue, AModifierThatChangesAfterAPressWaitsForTheNextFrame) {
    struct Case {
        const char* name;
        std::vector<InputEvent> events;  // after Ctrl was pressed in a frame of its own
        std::size_t first_frame_events;
        bool ctrl_in_first_frame;
    };
    const std::vector<Case> cases = {
        {"Ctrl let go after V is pressed", {press(Key::V), release(Key::LeftControl), release(Key::V)}, 1, true},
        {"Ctrl let go after a click", {ButtonEvent{0, true}, release(Key::LeftControl)}, 1, true},
        {"Ctrl let go before V is pressed", {release(Key::LeftControl), press(Key::V)}, 2, false},
        {"Shift pressed after V", {press(Key::V), press(Key::LeftShift)}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputQueue queue;
        queue.push(press(Key::LeftControl));
        EXPECT_TRUE(queue.next_frame().modifiers().ctrl);
        for (const InputEvent& e : c.events) queue.push(e);
        const FrameInput first = queue.next_frame();
        EXPECT_EQ(first.events().size(), c.first_frame_events);
        EXPECT_EQ(first.modifiers().ctrl, c.ctrl_in_first_frame);
        EXPECT_FALSE(first.modifiers().shift);
        while (!queue.empty()) static_cast<void>(queue.next_frame());
    }
}

// What came while a blocking dialog held the window's frame up: the presses and
// characters go, and what lets go of a key or button stays, so nothing stays held.
TEST(InputQueue, DroppingPressesKeepsReleasesModifiersAndThePointer) {
    InputQueue queue;
    queue.push(press(Key::LeftControl));
    queue.push(press(Key::S));
    static_cast<void>(queue.next_frame());  // Ctrl+S: the dialog opens in this frame
    queue.push(release(Key::S));
    queue.push(release(Key::LeftControl));
    queue.push(press(Key::X));
    queue.push(TextEvent{U'x'});
    queue.push(repeat(Key::X));
    queue.push(press(Key::LeftShift));
    queue.push(PointerMove{5, 6});
    queue.push(ButtonEvent{0, true});
    queue.push(ButtonEvent{0, false});
    queue.push(release(Key::X));
    queue.drop_presses();

    std::vector<InputEvent> handed_out;
    FrameInput last;
    while (!queue.empty()) {
        last = queue.next_frame();
        const std::vector<InputEvent> frame = bare(last);
        handed_out.insert(handed_out.end(), frame.begin(), frame.end());
    }
    const std::vector<InputEvent> expected{release(Key::S),      release(Key::LeftControl), press(Key::LeftShift),
                                           PointerMove{5, 6},    ButtonEvent{0, false},     release(Key::X)};
    EXPECT_EQ(handed_out, expected);
    EXPECT_EQ(last.modifiers(), (Modifiers{.shift = true, .ctrl = false, .alt = false, .super = false}));
    EXPECT_EQ(last.pointer().position, (PointerMove{5, 6}));
    EXPECT_FALSE(last.pointer().down[0]);
}

// A Tab kept for a completion: presses made without Ctrl or the command key
// leave the frame before widgets see it; others stay.
TEST(FrameInput, RemovesOnlyPressesMadeWithoutTheGivenModifiers) {
    const Modifiers unless{.shift = false, .ctrl = true, .alt = false, .super = true};
    struct Case {
        std::vector<Key> held;
        bool removed;
    };
    const std::vector<Case> cases{
        {{}, true},
        {{Key::LeftShift}, true},
        {{Key::LeftAlt}, true},
        {{Key::LeftControl}, false},
        {{Key::RightControl}, false},
        {{Key::LeftSuper}, false},
        {{Key::LeftShift, Key::RightControl}, false},
    };
    for (const Case& c : cases) {
        InputQueue queue;
        for (const Key key : c.held) queue.push(press(key));
        static_cast<void>(queue.next_frame());
        queue.push(press(Key::Tab));
        queue.push(release(Key::X));
        FrameInput frame = queue.next_frame();

        EXPECT_EQ(frame.remove_presses(Key::Tab, unless), c.removed ? 1u : 0u) << c.held.size();
        EXPECT_EQ(frame.pressed(Key::Tab), !c.removed);
        EXPECT_EQ(frame.removed(), c.removed ? std::vector<Key>{Key::Tab} : std::vector<Key>{});
        // Other events stay where they were.
        ASSERT_FALSE(frame.events().empty());
        EXPECT_EQ(std::get<KeyEvent>(frame.events().back()).key, Key::X);
    }
}

TEST(FrameInput, RemovingTakesRepeatsTooAndLeavesReleases) {
    InputQueue queue;
    queue.push(press(Key::Tab));
    static_cast<void>(queue.next_frame());
    queue.push(repeat(Key::Tab));
    queue.push(release(Key::Tab));
    FrameInput frame = queue.next_frame();
    EXPECT_EQ(frame.remove_presses(Key::Tab, Modifiers{}), 1u);
    EXPECT_FALSE(frame.pressed(Key::Tab));
    EXPECT_EQ(bare(frame), std::vector<InputEvent>{release(Key::Tab)});
}

// A click in a frame that comes late: the pointer has already moved on, yet the
// press and the release are seen where they happened, one frame each.
TEST(InputQueue, AClickIsSeenWhereItHappenedHoweverLateTheFrame) {
    InputQueue queue;
    queue.push(PointerMove{10, 20});
    queue.push(ButtonEvent{0, true});
    queue.push(ButtonEvent{0, false});
    queue.push(PointerMove{500, 400});

    PointerState expected;
    expected.position = PointerMove{10, 20};
    expected.down[0] = true;
    EXPECT_EQ(queue.next_frame().pointer(), expected);
    expected.down[0] = false;
    EXPECT_EQ(queue.next_frame().pointer(), expected);
    expected.position = PointerMove{500, 400};
    EXPECT_EQ(queue.next_frame().pointer(), expected);
    EXPECT_TRUE(queue.empty());
}

TEST(InputQueue, MovesBeforeAClickGoInOneFrameAndLeavingForgetsThePosition) {
    InputQueue queue;
    queue.push(PointerMove{1, 1});
    queue.push(PointerMove{2, 2});
    queue.push(ButtonEvent{1, true});
    const FrameInput first = queue.next_frame();
    EXPECT_EQ(first.events().size(), 3u);
    EXPECT_EQ(first.pointer().position, (PointerMove{2, 2}));
    EXPECT_TRUE(first.pointer().down[1]);

    queue.push(PointerLeave{});
    const FrameInput second = queue.next_frame();
    EXPECT_FALSE(second.pointer().position.has_value());
    EXPECT_TRUE(second.pointer().down[1]);  // held until released
}

}  // namespace
}  // namespace kelvanto
