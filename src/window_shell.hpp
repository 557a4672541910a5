#pragma once
// The window shell: the one place that maps what the windows need of a user-
// interface toolkit onto Dear ImGui with GLFW and OpenGL 3. Everything above it
// speaks in its terms. Sizes are logical points.
//
// This header is being built up; the per-frame context below is what the
// application code receives every frame.

namespace kelvanto {

// What one frame's application code asks of the window for the frames to come.
// It can be made without a window, so state code that asks for frames is
// testable on its own.
class UiContext {
public:
    // Another frame as soon as possible, even without input (a search running).
    void request_repaint() { repaint_ = true; }
    bool repaint_requested() const { return repaint_; }

private:
    bool repaint_ = false;
};

}  // namespace kelvanto
