#pragma once
// The two window faces of kelvanto-bin (the designer and the print-only window)
// live in a module of their own, kelvanto-windows.so beside the program, which
// the program loads only when a window opens. The window toolkit, OpenGL and the
// X libraries they pull in are so loaded by window runs alone: the command line
// (`print`, `list`, `link`, `cli-help`) starts without them.

#include <expected>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"

namespace kelvanto {

// The module's file name, looked for in the folder of the running program.
inline constexpr const char* WINDOW_MODULE_NAME = "kelvanto-windows.so";
// The one symbol the module exports: a RunWindowFunction.
inline constexpr const char* WINDOW_MODULE_ENTRY = "kelvanto_run_window";

// Runs the window that `choice` names (OpenLink, PrintFile or OpenDesigner; any
// other choice gives 1 at once) until it is closed and gives the exit code: 0 when
// it closed, 1 with "Error: {}" and the window error's debug form on standard
// error when it could not be made.
using RunWindowFunction = int (*)(const StartChoice& choice);

// The module's entry point, loaded from `module` (kept loaded for the life of the
// process). Error: "the window module could not be loaded: {reason}", the reason
// being the loader's text, which names the file.
std::expected<RunWindowFunction, std::string> load_window_module(const std::filesystem::path& module);

// The module beside the running program, whose file /proc/self/exe names. When
// that cannot be read (no /proc), the error "the window module could not be found:
// /proc/self/exe cannot be read ({reason})": the module is looked for nowhere else,
// least of all in the working folder, where anyone may have put a file of that name.
std::expected<std::filesystem::path, std::string> window_module_path();

}  // namespace kelvanto
