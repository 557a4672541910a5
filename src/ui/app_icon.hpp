#pragma once
// kelvanto's application icon, given to each window at the sizes window managers
// show it (16 to 256 pixels square): the shrunk PNGs of assets/icons/, embedded
// at build time. Small pictures decode in well under a millisecond, where a
// single large one would cost the window's start a tenth of a second to decode,
// copy and send to the window system.

#include <cstddef>
#include <vector>

#include "ui/native_window.hpp"

namespace kelvanto {

// One embedded size: a square RGBA PNG `size` pixels wide.
struct EmbeddedIcon {
    unsigned size = 0;
    const unsigned char* png = nullptr;
    std::size_t bytes = 0;
};

// Every embedded size decoded into 8-bit RGBA pixels, smallest first; a size
// that does not decode to RGBA of its own size is left out, and none at all
// leaves the window with the system's default icon. Decoded anew at each call:
// a window is made once per process.
std::vector<WindowIcon> load_app_icon();

}  // namespace kelvanto
