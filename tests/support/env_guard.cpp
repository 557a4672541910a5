#include "support/env_guard.hpp"

#include <cstdlib>

namespace kelvanto::testing {
namespace {

void put(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

EnvGuard::EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        put(name, value);
    }
}

EnvGuard::~EnvGuard() {
    // In reverse, so a variable named twice ends as it was before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
}

}  // namespace kelvanto::testing
