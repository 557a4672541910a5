// kelvanto-launcher: starts kelvanto-bin for a plain launch, for opened documents and
// links, and for a forwarded command line, then ends at once; it never waits for
// the program it started.

#include <string>
#include <vector>

#include "app_delegate.hpp"
#include "linux_platform.hpp"

int main(int argc, char** argv) {
    using namespace kelvanto::launcher;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Opened documents and links come from the desktop entry behind the marker: the
    // application object delivers them as its open event (none: a plain launch).
    if (!arguments.empty() && arguments.front() == OPEN_EVENT_MARKER) {
        LinuxPlatform platform(std::vector<std::string>(arguments.begin() + 1, arguments.end()), arguments.size() > 1);
        return launcher_main(platform, {});
    }
    LinuxPlatform platform;
    return launcher_main(platform, arguments);
}
