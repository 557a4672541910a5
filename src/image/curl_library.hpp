#pragma once
// The HTTP client library (libcurl), loaded when the first download needs it.
// Loading it maps some thirty libraries (TLS, name resolution, compression,
// authentication), which would otherwise cost every start of the program,
// most of which download nothing: a print without an image URL, `list`, `link`,
// `cli-help`. A machine without the library still runs all of those, and a URL
// fails with one clear error.

#include <expected>
#include <string>

#include <curl/curl.h>

namespace kelvanto {

// The library's entry points that downloads use; every member is set.
struct CurlLibrary {
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
};

// The shared library the program loads: the soname of libcurl's ABI 4.
inline constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";

// Loads the shared library `name` and takes the entry points from it, then
// initialises the library once (curl_global_init). It stays loaded for the life
// of the process, and so does the TLS library beneath it: OpenSSL is told not
// to tear itself down at exit, where a background download may still use it. Errors: "the HTTP client library could not be loaded: {reason}"
// (the loader's text, naming the file) and "the HTTP client library {name}
// lacks {symbol}", and "the HTTP client library could not be initialised".
std::expected<CurlLibrary, std::string> load_curl_library(const char* name);

// The process's library: loaded by the first call, the same result (the table,
// or the error) for every later one, never destroyed. Safe to call from several
// threads.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace kelvanto
