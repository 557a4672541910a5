#include "image/curl_library.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace kelvanto {

namespace {

template <typename Function>
bool take(void* library, const char* symbol, Function& into) {
    void* address = dlsym(library, symbol);
    if (address == nullptr) return false;
    into = reinterpret_cast<Function>(address);
    return true;
}

// OPENSSL_INIT_NO_ATEXIT of OpenSSL's init flags (openssl/crypto.h).
constexpr std::uint64_t OPENSSL_NO_ATEXIT = 0x00080000u;

// OpenSSL, beneath the client, registers its own teardown to run at exit unless
// its first initialisation says otherwise. A preview's download runs on a
// detached thread and may still be inside the TLS library while the process
// exits (a window closes as a picture arrives): the library must stay whole
// until the process ends, which frees everything anyway. Called before the
// client's own initialisation, which would be the first. A client built on
// another TLS library has no such entry point, and nothing is done.
void keep_tls_library_at_exit(void* client) {
    int (*init_crypto)(std::uint64_t, const void*) = nullptr;
    if (take(client, "OPENSSL_init_crypto", init_crypto)) init_crypto(OPENSSL_NO_ATEXIT, nullptr);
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
    keep_tls_library_at_exit(library);
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(library);
        return std::unexpected(std::string("the HTTP client library could not be initialised"));
    }
    return curl;
}

const std::expected<CurlLibrary, std::string>& curl_library() {
    // Never destroyed: a detached download may still use it while the process exits.
    static const auto* const library = new std::expected<CurlLibrary, std::string>(load_curl_library(CURL_LIBRARY_NAME));
    return *library;
}

}  // namespace kelvanto
