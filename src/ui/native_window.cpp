#include "ui/native_window.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "base/debug_format.hpp"
#include "ui/dropped_keys.hpp"
#include "ui/server_keys.hpp"

// Last: the X headers define short macros (None, Bool, KeyPress).
#include <X11/Xlib.h>

// GLFW's access to its X11 display and windows (its header for them wants the
// headers of X extensions that nothing here uses).
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace kelvanto {

static_assert(static_cast<int>(Key::Space) == GLFW_KEY_SPACE);
static_assert(static_cast<int>(Key::A) == GLFW_KEY_A && static_cast<int>(Key::Z) == GLFW_KEY_Z);
static_assert(static_cast<int>(Key::Escape) == GLFW_KEY_ESCAPE);
static_assert(static_cast<int>(Key::Tab) == GLFW_KEY_TAB);
static_assert(static_cast<int>(Key::End) == GLFW_KEY_END);
static_assert(static_cast<int>(Key::KeypadEnter) == GLFW_KEY_KP_ENTER);
static_assert(static_cast<int>(Key::LeftShift) == GLFW_KEY_LEFT_SHIFT);
static_assert(static_cast<int>(Key::RightSuper) == GLFW_KEY_RIGHT_SUPER);

std::string debug_string(const WindowError& error) {
    switch (error.kind) {
    case WindowError::Kind::Init: return debug_case("Init", error.message);
    case WindowError::Kind::CreateWindow: return debug_case("CreateWindow", error.message);
    case WindowError::Kind::Renderer: return debug_case("Renderer", error.message);
    }
    return debug_case("Init", error.message);
}

namespace {

// What the window's callbacks reach through the window's user pointer.
struct WindowEvents {
    InputQueue input;
    bool woken = false;  // something happened since the last frame
    DroppedKeys* dropped_keys = nullptr;  // on X11, where GLFW drops presses
};

WindowEvents& events_of(GLFWwindow* window) { return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window)); }

// The scancode of each key the program names, as GLFW numbers keys.
std::unordered_map<std::uint32_t, Key> keys_by_scancode() {
    std::unordered_map<std::uint32_t, Key> keys;
    for (int key = GLFW_KEY_SPACE; key <= GLFW_KEY_LAST; ++key) {
        const int scancode = glfwGetKeyScancode(key);
        if (scancode > 0) keys.emplace(static_cast<std::uint32_t>(scancode), static_cast<Key>(key));
    }
    return keys;
}

// GLFW has dealt with every event read: the key events it dropped go into the queue.
void put_back_dropped_keys(WindowEvents& events) {
    if (!events.dropped_keys) return;
    for (const KeyEvent& key : events.dropped_keys->all_processed()) events.input.push(key);
}

// Anything that changes what the window shows wakes it for a few frames.
void on_change(GLFWwindow* window) { events_of(window).woken = true; }

void on_cursor_move(GLFWwindow* window, double x, double y) {
    events_of(window).input.push(PointerMove{static_cast<float>(x), static_cast<float>(y)});
}
void on_resize(GLFWwindow* window, int, int) { on_change(window); }

void on_key(GLFWwindow* window, int key, int scancode, int action, int /*mods*/) {
    const KeyAction kind = action == GLFW_PRESS    ? KeyAction::Press
                           : action == GLFW_REPEAT ? KeyAction::Repeat
                                                   : KeyAction::Release;
    WindowEvents& events = events_of(window);
    if (events.dropped_keys && scancode > 0) {
        for (const KeyEvent& dropped : events.dropped_keys->reported(static_cast<std::uint32_t>(scancode), kind)) {
            events.input.push(dropped);
        }
    }
    if (key < 0 || key > GLFW_KEY_LAST) return;
    events.input.push(KeyEvent{.key = static_cast<Key>(key), .action = kind, .modifiers = {}});
}

void on_char(GLFWwindow* window, unsigned int codepoint) {
    events_of(window).input.push(TextEvent{.character = static_cast<char32_t>(codepoint)});
}

// The toolkit's own handling of the mouse and focus, reached through ours.
void on_mouse_button(GLFWwindow* window, int button, int action, int /*mods*/) {
    events_of(window).input.push(ButtonEvent{button, action == GLFW_PRESS});
}

void on_scroll(GLFWwindow* window, double x, double y) {
    events_of(window).woken = true;
    ImGui_ImplGlfw_ScrollCallback(window, x, y);
}

void on_cursor_enter(GLFWwindow* window, int entered) {
    if (entered) {
        double x = 0;
        double y = 0;
        glfwGetCursorPos(window, &x, &y);
        events_of(window).input.push(PointerMove{static_cast<float>(x), static_cast<float>(y)});
    } else {
        events_of(window).input.push(PointerLeave{});
    }
}

void on_focus(GLFWwindow* window, int focused) {
    events_of(window).woken = true;
    ImGui_ImplGlfw_WindowFocusCallback(window, focused);
}

std::string glfw_error_text() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "unknown error";
}

// Releases what was made, in reverse order, however the run ends.
struct WindowResources {
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool platform = false;
    bool renderer = false;
    ~WindowResources() {
        if (renderer) ImGui_ImplOpenGL3_Shutdown();
        if (platform) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

// Frames drawn after any input, so that hover states and measured layouts settle.
constexpr int SETTLE_FRAMES = 3;
constexpr double FRAME_SECONDS = 1.0 / 60.0;

}  // namespace

// GLFW's empty event may be posted from any thread; it ends the loop's wait.
void wake_window() { glfwPostEmptyEvent(); }

std::expected<void, WindowError> run_native_window(std::string_view app_name, const WindowOptions& options,
                                                   const AppCreator& create_app) {
    // The fonts are baked while the window and its OpenGL context are made; the
    // shell outlives the toolkit's context, which shares its font atlas.
    ShellStatePtr shell = begin_shell();
    if (!glfwInit()) return std::unexpected(WindowError{WindowError::Kind::Init, glfw_error_text()});
    WindowResources resources;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    const std::string title(app_name);
    resources.window = glfwCreateWindow(std::max(options.inner_size.width, 1), std::max(options.inner_size.height, 1),
                                        title.c_str(), nullptr, nullptr);
    if (!resources.window) return std::unexpected(WindowError{WindowError::Kind::CreateWindow, glfw_error_text()});
    GLFWwindow* window = resources.window;

    if (options.min_inner_size) {
        glfwSetWindowSizeLimits(window, options.min_inner_size->width, options.min_inner_size->height,
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    std::vector<GLFWimage> icons;
    for (const WindowIcon& icon : options.icons) {
        if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) continue;
        // GLFW copies the pixels and does not change them.
        icons.push_back(GLFWimage{static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  const_cast<unsigned char*>(icon.rgba.data())});
    }
    if (!icons.empty()) glfwSetWindowIcon(window, static_cast<int>(icons.size()), icons.data());
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext(shell_font_atlas(*shell));
    resources.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is kept between runs
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    start_shell(*shell);

    // Keys and characters come through the input queue; the mouse and focus go
    // to the toolkit's own handlers through ours.
    resources.platform = ImGui_ImplGlfw_InitForOpenGL(window, false);
    if (!resources.platform) return std::unexpected(WindowError{WindowError::Kind::Renderer, "platform back-end"});
    // The back-end's key map, set by the map that tests without a window use too.
    map_toolkit_keys();
    resources.renderer = ImGui_ImplOpenGL3_Init("#version 150");
    if (!resources.renderer) return std::unexpected(WindowError{WindowError::Kind::Renderer, "OpenGL 3 back-end"});

    WindowEvents events;
    glfwSetWindowUserPointer(window, &events);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetCursorPosCallback(window, on_cursor_move);
    glfwSetWindowSizeCallback(window, on_resize);
    glfwSetWindowRefreshCallback(window, on_change);
    // Before GLFW deals with any event: Xlib shows the input context that GLFW
    // may have made for the window only until the window first loses the focus.
    const ServerKeyRecording server_keys(glfwGetX11Display(), glfwGetX11Window(window), keys_by_scancode());
    events.dropped_keys = server_keys.dropped();

    {
        std::unique_ptr<WindowApp> app = create_app();
        std::string shown_title = title;
        int settle = SETTLE_FRAMES;
        bool busy = true;
        // The first frame, and a frame drawn again, do not wait for events.
        bool draw_now = true;
        while (app && !glfwWindowShouldClose(window)) {
            if (!events.input.empty() || draw_now) {
                glfwPollEvents();
            } else if (busy) {
                // Frames asked for without input come at most at the display's rate.
                glfwWaitEventsTimeout(FRAME_SECONDS);
            } else {
                glfwWaitEvents();
            }
            put_back_dropped_keys(events);
            if (events.woken || !events.input.empty()) settle = SETTLE_FRAMES;
            events.woken = false;

            FrameInput input = events.input.next_frame();
            app->filter_input(input);
            feed_toolkit_keys(input);
            UiContext context(std::move(input));

            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            feed_toolkit_pointer(context.input());
            ImGui::NewFrame();
            begin_shell_frame(*shell);
            Ui ui(*shell, context);
            app->update(ui);
            if (context.waiting_input_dropped()) {
                glfwPollEvents();  // what came while the dialog held the frame up
                put_back_dropped_keys(events);
                events.input.drop_presses();
            }
            ImGui::Render();

            // A frame that asked for a font size not baked yet is not shown: the
            // next one draws it with the new size (what the frame did stays done).
            draw_now = bake_wanted_fonts(*shell);
            if (draw_now) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            } else {
                int width = 0;
                int height = 0;
                glfwGetFramebufferSize(window, &width, &height);
                glViewport(0, 0, width, height);
                glClearColor(0.1f, 0.1f, 0.11f, 1.0f);
                glClear(GL_COLOR_BUFFER_BIT);
                ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                glfwSwapBuffers(window);
            }

            if (context.title() && *context.title() != shown_title) {
                shown_title = *context.title();
                glfwSetWindowTitle(window, shown_title.c_str());
            }
            if (context.close_requested()) glfwSetWindowShouldClose(window, GLFW_TRUE);
            if (settle > 0) --settle;
            busy = context.repaint_requested() || !events.input.empty() || settle > 0 || draw_now;
        }
        // The application's textures go while their context still exists.
    }
    glfwSetWindowUserPointer(window, nullptr);
    return {};
}

}  // namespace kelvanto
