#include "image/image_source.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <sys/socket.h>

#include "base/ascii.hpp"
#include "base/cancellable_wait.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "image/curl_library.hpp"
#include "image/image_decode.hpp"

namespace kelvanto {

// ---------------------------------------------------------------- cache

namespace {

bool allowed(const std::vector<IpAddress>& addresses, const ConnectRule& rule) {
    return !rule || std::ranges::none_of(addresses, [&](const IpAddress& a) { return rule(a).has_value(); });
}

}  // namespace

struct ImageDownloadCache::Running {
    // The cancelled functions of the calls that want the transfer, the one that
    // runs it included; null for a call that never gives up.
    std::vector<const std::function<bool()>*> wanting;
    bool ended = false;
    Transferred outcome;
};

std::optional<std::vector<std::uint8_t>> ImageDownloadCache::lookup(const std::string& source,
                                                                    const ConnectRule& rule) const {
    const std::lock_guard lock(mutex_);
    return stored(source, rule);
}

void ImageDownloadCache::store(const std::string& source, std::vector<std::uint8_t> bytes,
                               std::vector<IpAddress> addresses) {
    const std::lock_guard lock(mutex_);
    entries_[source] = Entry{std::move(bytes), std::move(addresses)};
}

std::size_t ImageDownloadCache::waiting_for(const std::string& source) const {
    const std::lock_guard lock(mutex_);
    const auto it = running_.find(source);
    return it == running_.end() ? 0 : it->second->wanting.size() - 1;
}

std::optional<std::vector<std::uint8_t>> ImageDownloadCache::stored(const std::string& source,
                                                                    const ConnectRule& rule) const {
    const auto it = entries_.find(source);
    if (it == entries_.end() || !allowed(it->second.addresses, rule)) return std::nullopt;
    return it->second.bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> ImageDownloadCache::obtain(const std::string& source,
                                                                                 const DownloadSettings& settings,
                                                                                 const Transfer& transfer) {
    const std::function<bool()>* const mine = settings.cancelled ? &settings.cancelled : nullptr;
    std::unique_lock lock(mutex_);
    if (auto bytes = stored(source, settings.connect_rule)) return std::move(*bytes);
    if (const auto it = running_.find(source); it != running_.end()) {
        const std::shared_ptr<Running> running = it->second;
        running->wanting.push_back(mine);
        bool waited = false;
        try {
            waited = wait_unless_given_up(ended_, lock, [&] { return running->ended; }, settings.cancelled);
        } catch (...) {
            // A give-up question that throws leaves no pointer to itself behind.
            std::erase(running->wanting, mine);
            throw;
        }
        if (!waited) {
            // Given up while it waited: it no longer wants the transfer (which
            // stops once nobody does) and no longer holds a pointer into it.
            std::erase(running->wanting, mine);
            return std::unexpected(std::string(DECODE_CANCELLED));
        }
        const Transferred& other = running->outcome;
        // Bytes from an address this call's rule refuses, or a failure that a
        // laxer or stricter rule may have caused, are not this call's outcome.
        if (!other.refused && !other.cancelled && allowed(other.addresses, settings.connect_rule)) return other.body;
    }
    auto running = std::make_shared<Running>();
    running->wanting.push_back(mine);
    // Not registered when another call's transfer started meanwhile: that one
    // is waited for by the calls that come now.
    const bool registered = running_.try_emplace(source, running).second;
    lock.unlock();
    const std::function<bool()> cancelled = [this, running] {
        const std::lock_guard guard(mutex_);
        return std::ranges::all_of(running->wanting, [](const auto* wants) { return wants != nullptr && (*wants)(); });
    };
    // Whatever ends the transfer, the calls waiting for it are let go.
    const auto end = [&](Transferred outcome) {
        lock.lock();
        if (registered) running_.erase(source);
        if (outcome.body && !outcome.cancelled) entries_[source] = Entry{*outcome.body, outcome.addresses};
        running->outcome = std::move(outcome);
        running->ended = true;
        ended_.notify_all();
        return running->outcome.body;
    };
    Transferred outcome;
    try {
        outcome = transfer(cancelled);
    } catch (...) {  // only an allocation fails here
        end(Transferred{std::unexpected(std::string("out of memory")), {}, false, false});
        throw;
    }
    return end(std::move(outcome));
}

ImageDownloadCache& image_download_cache() {
    // Never destroyed: exit() runs the destructors of statics while a detached
    // preview worker may still be downloading, and its store must find the cache.
    static ImageDownloadCache* const cache = new ImageDownloadCache;
    return *cache;
}

namespace {

// ---------------------------------------------------------------- files

std::filesystem::path resolve_local(const std::string& s, const std::optional<std::filesystem::path>& base_folder) {
    return (s.starts_with('/') || !base_folder) ? std::filesystem::path(s) : *base_folder / s;
}

bool is_url(std::string_view s) { return ascii_istarts_with(s, "https://") || ascii_istarts_with(s, "http://"); }

// A local file decoded by `decode`(extension, input), which gives a Result or
// the reason. The file is opened and its size checked here; the decoder reads it.
template <typename Decode>
auto load_file(const std::string& s, const std::optional<std::filesystem::path>& base_folder,
               const DecodeControl& control, const Decode& decode)
    -> decltype(decode(std::string_view(), std::declval<const ImageInput&>())) {
    const std::filesystem::path path = resolve_local(s, base_folder);
    auto fail = [&](const std::string& reason) { return std::unexpected("image " + s + ": " + reason); };
    // The name chooses the decoder before the file is opened, so that a device,
    // a FIFO or a folder without an image's name is never touched.
    const std::string_view extension = image_file_extension(path.native()).value_or("");
    if (auto unsupported = unsupported_extension(extension)) return fail(*unsupported);
    const auto file = RegularFile::open(path, PICTURE_FILE_BYTE_LIMIT);
    if (!file) {
        if (const auto* io = std::get_if<IoError>(&file.error())) return fail(to_string(*io));
        if (std::get<FileRefusal>(file.error()) == FileRefusal::NotARegularFile) return fail("not a regular file");
        return fail("file exceeds " + std::to_string(PICTURE_FILE_BYTE_LIMIT) + " byte limit");
    }
    if (control.opened) {
        if (auto refusal = control.opened(file->stamp())) return fail(*refusal);
    }
    auto image = decode(extension, ImageInput(*file));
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
    const ConnectRule* rule = nullptr;
    const std::function<bool()>* cancelled = nullptr;
    bool given_up = false;                // cancelled says so
    std::vector<IpAddress> addresses;     // every connection made, in order
    std::optional<std::string> refusal;   // the rule's first refusal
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

// Every connection of a transfer, the first and each one after a redirect, is
// opened here, with the address it is about to reach: the rule judges the
// address really connected to, not a name that may resolve otherwise by then.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        const auto ip = ip_address_from(&address->addr, address->addrlen);
        if (t.rule != nullptr && *t.rule) {
            auto refusal = ip ? (*t.rule)(*ip) : std::optional<std::string>("refused to connect to an address of another family");
            if (refusal) {
                if (!t.refusal) t.refusal = std::move(refusal);
                return CURL_SOCKET_BAD;  // the client goes on with the name's next address, if any
            }
        }
        if (ip) t.addresses.push_back(*ip);
    } catch (const std::bad_alloc&) {  // nothing may leave a C callback
        if (!t.refusal) t.refusal = "out of memory";
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        if ((*t.cancelled)()) t.given_up = true;
    } catch (...) {  // nothing may leave a C callback; a predicate that fails gives up
        t.given_up = true;
    }
    return t.given_up ? 1 : 0;  // non-zero aborts the transfer
}

Transferred failed(std::string reason) { return Transferred{std::unexpected(std::move(reason)), {}, false, false}; }

Transferred download(const std::string& url, const DownloadSettings& settings) {
#ifdef KELVANTO_FUZZING
    // Fuzz targets render templates made of arbitrary bytes: no URL in them may reach the network.
    return failed("downloads are disabled in fuzzing builds");
#endif
    const auto& library = curl_library();
    if (!library) return failed(library.error());
    const CurlLibrary& client = *library;
    // A new client for every download: no connection is shared with another.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(client.easy_init(), client.easy_cleanup);
    if (!curl) return failed("the HTTP client could not be created");
    Transfer transfer;
    transfer.rule = &settings.connect_rule;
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
    client.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    client.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    if (settings.cancelled) {
        transfer.cancelled = &settings.cancelled;
        client.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        client.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        client.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode result = client.easy_perform(h);

    const auto failure = [&]() -> std::optional<std::string> {
        if (transfer.given_up) return std::string(DECODE_CANCELLED);
        const std::string limit = std::to_string(IMAGE_DOWNLOAD_LIMIT);
        if (transfer.declared_over_limit)
            return "Content-Length " + std::to_string(*transfer.declared_over_limit) + " exceeds " + limit + " byte limit";
        if (transfer.body_over_limit) return "response exceeds " + limit + " byte limit";
        if (result == CURLE_COULDNT_CONNECT && transfer.refusal) return *transfer.refusal;
        if (result != CURLE_OK) return std::string(error_text[0] != '\0' ? error_text : client.easy_strerror(result));
        long status = 0;
        client.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) return "the server answered with status " + std::to_string(status);
        return std::nullopt;
    }();
    Transferred out{std::move(transfer.body), std::move(transfer.addresses), transfer.refusal.has_value(),
                    transfer.given_up};
    if (failure) out.body = std::unexpected(*failure);
    return out;
}

// A download (or the cache's bytes) decoded by `decode`(bytes).
template <typename Decode>
auto load_url(const std::string& s, const DownloadSettings& settings, const Decode& decode)
    -> decltype(decode(ImageBytes())) {
    // Kept even when it does not decode.
    const auto bytes = image_download_cache().obtain(s, settings, [&](const std::function<bool()>& cancelled) {
        DownloadSettings shared = settings;
        shared.cancelled = cancelled;
        return download(s, shared);
    });
    if (!bytes) return std::unexpected("download " + s + ": " + bytes.error());
    if (settings.cancelled && settings.cancelled()) return std::unexpected("download " + s + ": " + std::string(DECODE_CANCELLED));
    auto image = decode(ImageBytes(*bytes));
    if (!image) return std::unexpected("decode " + s + ": " + image.error());
    return image;
}

thread_local std::uint64_t loads_on_this_thread = 0;

// The source told apart and loaded; files decoded by `by_extension`, downloads by `by_signature`.
template <typename ByExtension, typename BySignature>
auto load_source(std::string_view source, const std::optional<std::filesystem::path>& base_folder,
                 const DownloadSettings& settings, const DecodeControl& control, const ByExtension& by_extension,
                 const BySignature& by_signature) -> decltype(by_signature(ImageBytes())) {
    ++loads_on_this_thread;
    const std::string s(utf8::trim(source));
    if (s.empty()) return std::unexpected("image path is empty");
    if (is_url(s)) return load_url(s, settings, by_signature);
    if (s.find("://") != std::string::npos) return std::unexpected("unsupported image URL scheme (only http/https): " + s);
    return load_file(s, base_folder, control, by_extension);
}

}  // namespace

std::expected<DecodedImage, std::string> load_image_source(std::string_view source,
                                                           const std::optional<std::filesystem::path>& base_folder,
                                                           const DownloadSettings& settings,
                                                           const DecodeControl& control) {
    return load_source(
        source, base_folder, settings, control,
        [&](std::string_view extension, const ImageInput& input) { return decode_image_by_extension(extension, input, control); },
        [&](ImageBytes bytes) { return decode_image_by_signature(bytes, control); });
}

std::expected<GreyBitmap, std::string> load_grey_image_source(std::string_view source,
                                                              const std::optional<std::filesystem::path>& base_folder,
                                                              const GreySizing& sizing,
                                                              const DownloadSettings& settings,
                                                              const DecodeControl& control) {
    return load_source(
        source, base_folder, settings, control,
        [&](std::string_view extension, const ImageInput& input) {
            return decode_grey_by_extension(extension, input, sizing, control);
        },
        [&](ImageBytes bytes) { return decode_grey_by_signature(bytes, sizing, control); });
}

std::uint64_t picture_loads_on_this_thread() { return loads_on_this_thread; }

bool is_image_url(std::string_view source) { return is_url(utf8::trim(source)); }

std::optional<std::filesystem::path> local_image_path(std::string_view source,
                                                      const std::optional<std::filesystem::path>& base_folder) {
    const std::string s(utf8::trim(source));
    if (s.empty() || s.find("://") != std::string::npos) return std::nullopt;
    return resolve_local(s, base_folder);
}

}  // namespace kelvanto
