#include "image/curl_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvanto {
namespace {

// Whether a library whose file name contains `name` is mapped into this process.
bool loaded(const std::string& name) {
    bool found = false;
    std::pair<const std::string*, bool*> search(&name, &found);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& [wanted, hit] = *static_cast<std::pair<const std::string*, bool*>*>(data);
            if (info->dlpi_name != nullptr && std::string(info->dlpi_name).find(*wanted) != std::string::npos) *hit = true;
            return 0;
        },
        &search);
    return found;
}

TEST(CurlLibrary, IsLoadedOnlyWhenFirstAskedFor) {
    // Nothing in this program has downloaded yet: the library is not mapped.
    EXPECT_FALSE(loaded("libcurl"));
    const auto& library = curl_library();
    ASSERT_TRUE(library.has_value()) << library.error();
    EXPECT_TRUE(loaded("libcurl"));
    EXPECT_EQ(&curl_library(), &library);
    // The table works: a handle is made, described and released.
    CURL* handle = library->easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(library->easy_strerror(CURLE_OK), "No error");
    library->easy_cleanup(handle);
}

TEST(CurlLibrary, AMissingOrWrongLibraryIsOneClearError) {
    const auto missing = load_curl_library("libkelvanto-no-such-library.so.4");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("the HTTP client library could not be loaded: libkelvanto-no-such-library.so.4"))
        << missing.error();
    const auto wrong = load_curl_library("libz.so.1");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "the HTTP client library libz.so.1 lacks curl_global_init");
}

// Runs at exit after every handler registered later, OpenSSL's own teardown
// among them if it registered one: OpenSSL, once torn down, refuses to be
// initialised again. Exit code 0 when it is still whole, 3 when it was torn
// down, 4 when the client has no OpenSSL beneath it.
void tls_library_still_whole() {
    void* client = dlopen(CURL_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
    void* entry = client != nullptr ? dlsym(client, "OPENSSL_init_crypto") : nullptr;
    if (entry == nullptr) _exit(4);
    const auto init_crypto = reinterpret_cast<int (*)(std::uint64_t, const void*)>(entry);
    _exit(init_crypto(0, nullptr) == 1 ? 0 : 3);
}

// A preview's download on a detached thread may still be inside the TLS library
// while the process exits: it must not have been torn down by then.
TEST(CurlLibraryDeathTest, TheTlsLibraryIsNotTornDownAtExit) {
    EXPECT_EXIT(
        {
            std::atexit(tls_library_still_whole);
            if (!curl_library().has_value()) _exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvanto
