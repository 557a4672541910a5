#include "image/image_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <memory>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "image/curl_library.hpp"
#include "image/image_decode.hpp"

namespace kelvanto {

// ---------------------------------------------------------------- cache

std::optional<std::vector<std::uint8_t>> ImageDownloadCache::lookup(const std::string& source) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(source);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void ImageDownloadCache::store(const std::string& source, std::vector<std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    entries_[source] = std::move(bytes);
}

ImageDownloadCache& image_download_cache() {
    static ImageDownloadCache cache;
    return cache;
}

namespace {

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message() + " (os error " + std::to_string(error) + ")";
}

// ---------------------------------------------------------------- files

std::expected<std::vector<std::uint8_t>, std::string> read_all(std::FILE* file) {
    std::vector<std::uint8_t> bytes;
    // A regular file's size is known: it is read straight into memory of that
    // size (and what a growing file adds, in chunks).
    struct stat info{};
    if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
        const std::size_t at = bytes.size();
        const std::size_t room = std::max<std::size_t>(bytes.capacity() - at, 65536);
        bytes.resize(at + room);
        const std::size_t n = std::fread(bytes.data() + at, 1, room, file);
        bytes.resize(at + n);
        if (n == room) continue;
        if (std::ferror(file)) {
            if (errno == EINTR) {
                std::clearerr(file);
                continue;
            }
            return std::unexpected(os_error_text(errno));
        }
        return bytes;
    }
}

std::filesystem::path resolve_local(const std::string& s, const std::optional<std::filesystem::path>& base_folder) {
    return (s.starts_with('/') || !base_folder) ? std::filesystem::path(s) : *base_folder / s;
}

bool is_url(std::string_view s) { return ascii_istarts_with(s, "https://") || ascii_istarts_with(s, "http://"); }

// A local file decoded by `decode`(extension, bytes), which gives a Result or the reason.
template <typename Decode>
auto load_file(const std::string& s, const std::optional<std::filesystem::path>& base_folder, const Decode& decode)
    -> decltype(decode(std::string_view(), ImageBytes())) {
    const std::filesystem::path path = resolve_local(s, base_folder);
    auto fail = [&](const std::string& reason) { return std::unexpected("image " + s + ": " + reason); };
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return fail(os_error_text(errno));
    // The name chooses the decoder before anything is read, so a device or
    // folder that is no image file is never read.
    const std::string_view extension = image_file_extension(path.native()).value_or("");
    if (auto unsupported = unsupported_extension(extension)) return fail(*unsupported);
    const auto bytes = read_all(file.get());
    if (!bytes) return fail(bytes.error());
    auto image = decode(extension, ImageBytes(*bytes));
    if (!image) return fail(image.error());
    return image;
}

// ---------------------------------------------------------------- downloads

// Reads a Content-Length value: an optional "+", then decimal digits only,
// within 64 bits. Anything else is ignored.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

struct Transfer {
    std::vector<std::uint8_t> body;
    bool body_over_limit = false;
    std::optional<std::uint64_t> declared_over_limit;
    // The response whose headers are being read; redirects each start a new one.
    long status = 0;
    bool has_location = false;
    std::optional<std::uint64_t> content_length;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        t.has_location = false;
        t.content_length.reset();
    } else if (line == "\r\n" || line == "\n") {
        // End of this response's headers. A redirect that will be followed, an
        // interim 1xx and an error status (which fails the request) are not judged
        // by their length; only the response whose body is read.
        const bool followed_redirect = t.status >= 300 && t.status < 400 && t.has_location;
        if (t.status >= 200 && t.status < 400 && !followed_redirect && t.content_length &&
            *t.content_length > IMAGE_DOWNLOAD_LIMIT) {
            t.declared_over_limit = t.content_length;
            return 0;  // aborts the transfer
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string name = ascii_lowercase(line.substr(0, colon));
        if (name == "content-length") t.content_length = parse_content_length(line.substr(colon + 1));
        else if (name == "location") t.has_location = true;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > IMAGE_DOWNLOAD_LIMIT - t.body.size()) {
        t.body_over_limit = true;
        return 0;  // aborts the transfer
    }
    t.body.insert(t.body.end(), data, data + n);
    return n;
}

std::expected<std::vector<std::uint8_t>, std::string> download(const std::string& url, const DownloadSettings& settings) {
#ifdef KELVANTO_FUZZING
    // Fuzz targets render templates made of arbitrary bytes: no URL in them may reach the network.
    return std::unexpected(std::string("downloads are disabled in fuzzing builds"));
#endif
    const auto& library = curl_library();
    if (!library) return std::unexpected(library.error());
    const CurlLibrary& client = *library;
    // A new client for every download: no connection is shared with another.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(client.easy_init(), client.easy_cleanup);
    if (!curl) return std::unexpected("the HTTP client could not be created");
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    client.easy_setopt(h, CURLOPT_URL, url.c_str());
    client.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    client.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    client.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    client.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    client.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    client.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    client.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    client.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    client.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, settings.stall_timeout.count())));
    client.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(std::max<std::int64_t>(1, settings.transfer_timeout.count())));
    client.easy_setopt(h, CURLOPT_PROXY, "");  // an empty proxy also keeps the proxy environment variables out
    client.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    client.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    client.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    client.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    client.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    client.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    client.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    client.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    const CURLcode result = client.easy_perform(h);

    const std::string limit = std::to_string(IMAGE_DOWNLOAD_LIMIT);
    if (transfer.declared_over_limit)
        return std::unexpected("Content-Length " + std::to_string(*transfer.declared_over_limit) + " exceeds " + limit +
                               " byte limit");
    if (transfer.body_over_limit) return std::unexpected("response exceeds " + limit + " byte limit");
    if (result != CURLE_OK) return std::unexpected(std::string(error_text[0] != '\0' ? error_text : client.easy_strerror(result)));
    long status = 0;
    client.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return std::unexpected("the server answered with status " + std::to_string(status));
    return std::move(transfer.body);
}

// A download (or the cache's bytes) decoded by `decode`(bytes).
template <typename Decode>
auto load_url(const std::string& s, const DownloadSettings& settings, const Decode& decode)
    -> decltype(decode(ImageBytes())) {
    auto bytes = image_download_cache().lookup(s);
    if (!bytes) {
        auto downloaded = download(s, settings);
        if (!downloaded) return std::unexpected("download " + s + ": " + downloaded.error());
        bytes = std::move(*downloaded);
        image_download_cache().store(s, *bytes);  // kept even when it does not decode
    }
    auto image = decode(ImageBytes(*bytes));
    if (!image) return std::unexpected("decode " + s + ": " + image.error());
    return image;
}

// The source told apart and loaded; files decoded by `by_extension`, downloads by `by_signature`.
template <typename ByExtension, typename BySignature>
auto load_source(std::string_view source, const std::optional<std::filesystem::path>& base_folder,
                 const DownloadSettings& settings, const ByExtension& by_extension, const BySignature& by_signature)
    -> decltype(by_signature(ImageBytes())) {
    const std::string s(utf8::trim(source));
    if (s.empty()) return std::unexpected("image path is empty");
    if (is_url(s)) return load_url(s, settings, by_signature);
    if (s.find("://") != std::string::npos) return std::unexpected("unsupported image URL scheme (only http/https): " + s);
    return load_file(s, base_folder, by_extension);
}

}  // namespace

std::expected<DecodedImage, std::string> load_image_source(std::string_view source,
                                                           const std::optional<std::filesystem::path>& base_folder,
                                                           const DownloadSettings& settings) {
    return load_source(source, base_folder, settings, decode_image_by_extension, decode_image_by_signature);
}

std::expected<GreyBitmap, std::string> load_grey_image_source(std::string_view source,
                                                              const std::optional<std::filesystem::path>& base_folder,
                                                              const GreySizing& sizing,
                                                              const DownloadSettings& settings) {
    return load_source(
        source, base_folder, settings,
        [&](std::string_view extension, ImageBytes bytes) { return decode_grey_by_extension(extension, bytes, sizing); },
        [&](ImageBytes bytes) { return decode_grey_by_signature(bytes, sizing); });
}

bool is_image_url(std::string_view source) { return is_url(utf8::trim(source)); }

std::optional<std::filesystem::path> local_image_path(std::string_view source,
                                                      const std::optional<std::filesystem::path>& base_folder) {
    const std::string s(utf8::trim(source));
    if (s.empty() || s.find("://") != std::string::npos) return std::nullopt;
    return resolve_local(s, base_folder);
}

}  // namespace kelvanto
