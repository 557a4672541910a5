// A runner that cannot make its window.

#include "ui/native_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace kelvanto {
namespace {

// Both display variables are cleared so no connection can be found. Only DISPLAY is put back, and
// only if it was set, so WAYLAND_DISPLAY stays unset for the rest of the process. The built flag
// shows the factory is never called when initialisation fails.
TEST(Window, WithoutADisplayTheRunnerReturnsAnErrorAndBuildsNoApplication) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    bool built = false;
    const auto result = run_native_window("kelvanto", WindowOptions{}, [&]() -> std::unique_ptr<WindowApp> {
        built = true;
        return nullptr;
    });
    if (display) setenv("DISPLAY", saved.c_str(), 1);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WindowError::Kind::Init);
    EXPECT_FALSE(result.error().message.empty());
    // debug_string starts with the kind and then the quoted message.
    EXPECT_TRUE(debug_string(result.error()).starts_with("Init(\"")) << debug_string(result.error());
    EXPECT_FALSE(built);
}

}  // namespace
}  // namespace kelvanto
