#include "image/curl_library.hpp"

#include <dlfcn.h>

namespace kelvanto {

namespace {

template <typename Function>
bool take(void* library, const char* symbol, Function& into) {
    void* address = dlsym(library, symbol);
    if (address == nullptr) return false;
    into = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

std::expected<CurlLibrary, std::string> load_curl_library(const char* name) {
    // Never closed: the process keeps one instance of the library, initialised once.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        return std::unexpected("the HTTP client library could not be loaded: " +
                               std::string(reason != nullptr ? reason : name));
    }
    CurlLibrary curl;
    CURLcode (*global_init)(long) = nullptr;
    const auto lacks = [&](const char* symbol) {
        dlclose(library);
        return std::unexpected("the HTTP client library " + std::string(name) + " lacks " + symbol);
    };
    if (!take(library, "curl_global_init", global_init)) return lacks("curl_global_init");
    if (!take(library, "curl_easy_init", curl.easy_init)) return lacks("curl_easy_init");
    if (!take(library, "curl_easy_setopt", curl.easy_setopt)) return lacks("curl_easy_setopt");
    if (!take(library, "curl_easy_perform", curl.easy_perform)) return lacks("curl_easy_perform");
    if (!take(library, "curl_easy_getinfo", curl.easy_getinfo)) return lacks("curl_easy_getinfo");
    if (!take(library, "curl_easy_cleanup", curl.easy_cleanup)) return lacks("curl_easy_cleanup");
    if (!take(library, "curl_easy_strerror", curl.easy_strerror)) return lacks("curl_easy_strerror");
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(library);
        return std::unexpected(std::string("the HTTP client library could not be initialised"));
    }
    return curl;
}

const std::expected<CurlLibrary, std::string>& curl_library() {
    static const std::expected<CurlLibrary, std::string> library = load_curl_library(CURL_LIBRARY_NAME);
    return library;
}

}  // namespace kelvanto
