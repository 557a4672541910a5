#pragma once
// The toolkit without a window: the shell's fonts and the toolkit's context as a
// window's runner makes them, and frames whose input comes from a real InputQueue,
// handed to the toolkit the way the runner hands it. Tests drive real widgets with
// the key, text and mouse events a window would receive.

#include <functional>

#include "ui/frame_input.hpp"
#include "ui/widgets.hpp"

namespace kelvanto::testing {

class HeadlessUi {
public:
    // A display of `width` x `height` logical pixels; frames come 1/60 s apart.
    explicit HeadlessUi(float width = 800.0f, float height = 600.0f);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // Runs one frame: the queue's next frame, passed to `filter` first when there is
    // one (as the runner gives it to the application), fed to the toolkit, then
    // `body` draws with a Ui over the whole display.
    void frame(InputQueue& queue, const std::function<void(Ui&)>& body,
               const std::function<void(FrameInput&)>& filter = {});
    // Frames until the queue is empty, and one more.
    void frames(InputQueue& queue, const std::function<void(Ui&)>& body,
                const std::function<void(FrameInput&)>& filter = {});

private:
    ShellStatePtr shell_;
};

// A press and a release of the left mouse button at (x, y), after moving there.
void push_click(InputQueue& queue, float x, float y);
// A press and then a release of `key`.
void push_key(InputQueue& queue, Key key);

}  // namespace kelvanto::testing
