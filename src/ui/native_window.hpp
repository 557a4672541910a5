#pragma once
// The native window runner: one window with an OpenGL 3 context (GLFW), its
// event loop on the calling thread, an application object built once the
// window exists, idle (waiting for events) while nothing asks for frames.
// Everything above it speaks in the terms of ui/widgets and ui/frame_input and
// never touches GLFW or OpenGL.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/frame_input.hpp"
#include "ui/widgets.hpp"

namespace kelvanto {

// The application object a window runs.
class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Before any widget or focus navigation sees this frame's input: the place to
    // remove key presses.
    virtual void filter_input(FrameInput& input) { static_cast<void>(input); }
    // Draws one frame.
    virtual void update(Ui& ui) = 0;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowIcon {  // RGBA8 pixels, row by row from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
    WindowSize inner_size{800, 600};
    std::optional<WindowSize> min_inner_size;
    // The same picture at several sizes, for the window manager to choose from;
    // the window system's default when empty.
    std::vector<WindowIcon> icons;
};

// Why a window could not be made.
struct WindowError {
    enum class Kind : std::uint8_t {
        Init,           // no window system (no display)
        CreateWindow,   // no window with an OpenGL 3.2 context
        Renderer,       // the toolkit's renderer could not start
    };
    Kind kind = Kind::Init;
    std::string message;
    bool operator==(const WindowError&) const = default;
};

// Init("..."), CreateWindow("...") or Renderer("...").
std::string debug_string(const WindowError& error);

// Builds the application object once the window exists (so it may make textures).
using AppCreator = std::function<std::unique_ptr<WindowApp>()>;

// Makes the running window draw a frame soon, from any thread: how a background
// worker (a picture download) tells the window that its result is ready, so that
// the window can idle instead of drawing frames while it waits. Outside
// run_native_window it does nothing.
void wake_window();

// Opens a window titled `app_name` (until the application sets a title), runs it
// until it is closed, then releases it. Fails without running anything when the
// window cannot be made.
std::expected<void, WindowError> run_native_window(std::string_view app_name, const WindowOptions& options,
                                                   const AppCreator& create_app);

}  // namespace kelvanto
