#pragma once
// kelvanto's application icon: a 1024 x 1024 RGBA PNG drawn for the program
// (assets/kelvanto-icon.png, embedded at build time), given to each window.

#include <optional>

#include "ui/native_window.hpp"

namespace kelvanto {

// The embedded icon decoded into 8-bit RGBA pixels with its width and height;
// nothing when it does not decode (the window then keeps the system's default).
// Decoded anew at each call: a window is made once per process.
std::optional<WindowIcon> load_app_icon();

}  // namespace kelvanto
