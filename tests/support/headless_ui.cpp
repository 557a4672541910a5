#include "support/headless_ui.hpp"

#include <imgui.h>

namespace kelvanto::testing {

HeadlessUi::HeadlessUi(float width, float height) : shell_(begin_shell()) {
    ImGui::CreateContext(shell_font_atlas(*shell_));
    start_shell(*shell_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The keys the toolkit's widgets ask for, numbered as the window system numbers
    // them (what the platform back-end sets up in a window).
    const std::pair<ImGuiKey_, Key> keys[] = {
        {ImGuiKey_Tab, Key::Tab},           {ImGuiKey_LeftArrow, Key::Left},   {ImGuiKey_RightArrow, Key::Right},
        {ImGuiKey_UpArrow, Key::Up},        {ImGuiKey_DownArrow, Key::Down},   {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home},        {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert},     {ImGuiKey_Delete, Key::Delete},    {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space},       {ImGuiKey_Enter, Key::Enter},      {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_A, Key::A},               {ImGuiKey_C, Key::C},              {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X},               {ImGuiKey_Y, Key::Y},              {ImGuiKey_Z, Key::Z},
    };
    for (const auto& [slot, key] : keys) io.KeyMap[slot] = static_cast<int>(key);
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(); }

void HeadlessUi::frame(InputQueue& queue, const std::function<void(Ui&)>& body,
                       const std::function<void(FrameInput&)>& filter) {
    FrameInput input = queue.next_frame();
    if (filter) filter(input);
    feed_toolkit_keys(input);
    UiContext context(std::move(input));
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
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
