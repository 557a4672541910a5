/*
 * Finds the window module beside the running program and loads its entry point: window_module_path
 * gives the file, then load_window_module opens it and resolves the one exported function, which
 * the caller invokes with its start-up choice.
 */
#include "cli/window_start.hpp"

#include <dlfcn.h>

#include <system_error>

namespace kelvanto {

std::expected<RunWindowFunction, std::string> load_window_module(const std::filesystem::path& module) {
    // RTLD_NOW makes unresolved symbols fail here rather than mid-run; on success the handle is
    // never closed, so the returned pointer stays valid.
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto failed = [](const std::string& reason) {
        return std::unexpected("the window module could not be loaded: " + reason);
    };
    if (library == nullptr) {
        const char* reason = dlerror();
        return failed(reason != nullptr ? reason : module.native());
    }
    void* entry = dlsym(library, WINDOW_MODULE_ENTRY);
    if (entry == nullptr) {
        // The module is unloaded again, since its handle would otherwise be left without use.
        dlclose(library);
        return failed(module.native() + " lacks " + WINDOW_MODULE_ENTRY);
    }
    return reinterpret_cast<RunWindowFunction>(entry);
}

std::expected<std::filesystem::path, std::string> window_module_path() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected("the window module could not be found: /proc/self/exe cannot be read (" +
                               error.message() + ")");
    }
    return program.parent_path() / WINDOW_MODULE_NAME;
}

}  // namespace kelvanto
