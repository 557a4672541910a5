/*
 * Sets up a windowless toolkit context over a shell and drives it frame by frame from an
 * InputQueue. The shell is made first because its font atlas goes into the new context. Each frame
 * takes one frame of input, lets a filter change it, feeds keys and pointer to the toolkit, then
 * runs the body between NewFrame and Render.
 */
#include "support/headless_ui.hpp"

#include <imgui.h>

namespace kelvanto::testing {

HeadlessUi::HeadlessUi(float width, float height) : shell_(begin_shell()) {
    ImGui::CreateContext(shell_font_atlas(*shell_));
    start_shell(*shell_);
    ImGuiIO& io = ImGui::GetIO();
    // No settings file is read or written, so no window layout carries over between tests.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    map_toolkit_keys();  // as the window maps them
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(); }

void HeadlessUi::frame(InputQueue& queue, const std::function<void(Ui&)>& body,
                       const std::function<void(FrameInput&)>& filter) {
    FrameInput input = queue.next_frame();
    if (filter) filter(input);
    feed_toolkit_keys(input);
    UiContext context(std::move(input));
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    // The input now lives in the context, so the pointer state is read back from there.
    feed_toolkit_pointer(context.input());
    ImGui::NewFrame();
    begin_shell_frame(*shell_);
    Ui ui(*shell_, context);
    body(ui);
    ImGui::Render();
}

void HeadlessUi::frames(InputQueue& queue, const std::function<void(Ui&)>& body,
                        const std::function<void(FrameInput&)>& filter) {
    while (!queue.empty()) frame(queue, body, filter);
    // This last frame runs after the queue is empty, so the body also runs once after the last
    // queued events.
    frame(queue, body, filter);
}

void push_click(InputQueue& queue, float x, float y) {
    queue.push(PointerMove{x, y});
    queue.push(ButtonEvent{0, true});
    queue.push(ButtonEvent{0, false});
}

void push_key(InputQueue& queue, Key key) {
    queue.push(KeyEvent{.key = key, .action = KeyAction::Press, .modifiers = {}});
    queue.push(KeyEvent{.key = key, .action = KeyAction::Release, .modifiers = {}});
}

}  // namespace kelvanto::testing
