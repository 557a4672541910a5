// A window's key events recorded as Xlib reads them, on a virtual X display with
// Xlib's own input method: only for a window whose keys go through an input
// context, found without any window library.

#include "ui/server_keys.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/x_display.hpp"

// Last: the X headers define short macros (None, Bool, KeyPress, min, max).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace kelvanto {
namespace {

constexpr unsigned int BACKSPACE = 22;  // as an X server numbers the key

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

Bool no_conversion(Display*, XEvent*, xEvent*) { return False; }

// Xlib's conversion of key presses from the server's form, as it stands.
WireToEvent press_conversion(Display* display) {
    const WireToEvent now = XESetWireToEvent(display, KeyPress, no_conversion);
    XESetWireToEvent(display, KeyPress, now);
    return now;
}

class ServerKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen_ = std::make_unique<testing::VirtualDisplay>(320, 240);
        if (!screen_->running()) GTEST_SKIP() << "no virtual X display (" << screen_->error() << ")";
        display_ = XOpenDisplay(screen_->name().c_str());
        ASSERT_NE(display_, nullptr);
        window_ = make_window();
        other_ = make_window();
        // Xlib's own input method, which every locale has, whatever the environment names.
        ASSERT_TRUE(XSupportsLocale());
        ASSERT_NE(XSetLocaleModifiers("@im=none"), nullptr);
        method_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        ASSERT_NE(method_, nullptr);
    }
    void TearDown() override {
        if (context_) XDestroyIC(context_);
        if (method_) XCloseIM(method_);
        if (display_) XCloseDisplay(display_);
    }

    Window make_window() {
        const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display_, w, KeyPressMask | KeyReleaseMask);
        return w;
    }

    // An input context for `window`, made as the window library makes its own.
    void make_context(Window window) {
        context_ = XCreateIC(method_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                             XNFocusWindow, window, nullptr);
        ASSERT_NE(context_, nullptr);
    }

    // A key event sent to `window` through the server, as a program sends one.
    void send(Window window, bool press, ServerTime time) {
        XKeyEvent key{};
        key.type = press ? KeyPress : KeyRelease;
        key.display = display_;
        key.window = window;
        key.root = DefaultRootWindow(display_);
        key.time = time;
        key.keycode = BACKSPACE;
        key.same_screen = True;
        XEvent event{};
        event.xkey = key;
        XSendEvent(display_, window, False, press ? KeyPressMask : KeyReleaseMask, &event);
    }

    // Every event the server has for us, as Xlib hands them out.
    std::vector<XKeyEvent> read_all() {
        XSync(display_, False);
        std::vector<XKeyEvent> keys;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress || event.type == KeyRelease) keys.push_back(event.xkey);
        }
        return keys;
    }

    std::unique_ptr<testing::VirtualDisplay> screen_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Window other_ = 0;
    XIM method_ = nullptr;
    XIC context_ = nullptr;
};

TEST_F(ServerKeysTest, AWindowHasAnInputContextOnlyWhileOneIsMadeForIt) {
    // The input method alone, opened as the window library opens it, holds no
    // window's keys: the library then drops no press.
    EXPECT_FALSE(has_input_context(display_, window_));
    make_context(window_);
    EXPECT_TRUE(has_input_context(display_, window_));
    EXPECT_FALSE(has_input_context(display_, other_));
    XDestroyIC(context_);
    context_ = nullptr;
    EXPECT_FALSE(has_input_context(display_, window_));
}

TEST_F(ServerKeysTest, TheWindowsKeyEventsAreRecordedAsXlibReadsThem) {
    make_context(window_);
    const WireToEvent xlib = press_conversion(display_);
    std::vector<XKeyEvent> keys;
    {
        const ServerKeyRecording recording(display_, window_, {{BACKSPACE, Key::Backspace}});
        ASSERT_NE(recording.dropped(), nullptr);
        EXPECT_NE(press_conversion(display_), xlib);
        // Two presses at time 0, two at one server time, and keys of another
        // window. No window library reports any, so the presses it would drop
        // are put back once all is dealt with: the second at the server time.
        send(window_, true, 0);
        send(window_, false, 0);
        send(other_, true, 100);
        send(window_, true, 0);
        send(window_, false, 0);
        send(window_, true, 100);
        send(window_, false, 100);
        send(window_, true, 100);
        send(window_, false, 100);
        send(other_, false, 100);
        keys = read_all();
        EXPECT_EQ(recording.dropped()->all_processed(),
                  (std::vector<KeyEvent>{{.key = Key::Backspace, .action = KeyAction::Press, .modifiers = {}},
                                         {.key = Key::Backspace, .action = KeyAction::Release, .modifiers = {}}}));
    }
    // The events themselves come through as Xlib makes them.
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys[2].window, other_);
    EXPECT_EQ(keys[5].type, KeyPress);
    EXPECT_EQ(keys[5].time, 100u);
    EXPECT_EQ(keys[5].keycode, BACKSPACE);
    EXPECT_EQ(keys[5].window, window_);
    EXPECT_EQ(keys[6].type, KeyRelease);

    // Ended, the recording leaves Xlib's conversion as it found it, and events
    // read from then on touch nothing of it.
    EXPECT_EQ(press_conversion(display_), xlib);
    send(window_, true, 200);
    keys = read_all();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].time, 200u);
}

TEST_F(ServerKeysTest, NothingIsRecordedForAWindowWithoutAnInputContext) {
    make_context(other_);
    const WireToEvent xlib = press_conversion(display_);
    const ServerKeyRecording recording(display_, window_, {{BACKSPACE, Key::Backspace}});
    EXPECT_EQ(recording.dropped(), nullptr);
    EXPECT_EQ(press_conversion(display_), xlib);
}

}  // namespace
}  // namespace kelvanto
