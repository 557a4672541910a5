#pragma once
// Sets environment variables for one test and puts the old values back afterwards.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvanto::testing {

class EnvGuard {
public:
    // Each variable is set to its value, or unset when the value is null.
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelvanto::testing
