#pragma once
// Images named by `@image` sources: a local file, or an http:// or https:// URL
// downloaded and kept in the process-wide download cache; a download that fails
// is not kept, and the next load tries again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "image/address_rule.hpp"
#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// Largest declared Content-Length accepted and largest response body kept (5 MiB).
inline constexpr std::uint64_t IMAGE_DOWNLOAD_LIMIT = 5'242'880;

// Largest picture file read (64 MiB): a large uncompressed photograph fits; the
// decoded pixels have a bound of their own.
inline constexpr std::uint64_t PICTURE_FILE_BYTE_LIMIT = 64u * 1024u * 1024u;

struct DownloadSettings {
    // A transfer that receives less than 1 byte per second for this long is
    // aborted ("download {}: {}" with the HTTP client's text).
    std::chrono::seconds stall_timeout{30};
    // The whole transfer, connection and redirects included, may take this long
    // at most; a server that trickles a byte at a time fails here instead of
    // holding the print for hours ("download {}: {}" with the client's text).
    std::chrono::seconds transfer_timeout{60};
    // Judges the address of every connection before it is made, the first and
    // each one after a redirect; a refusal fails the download with its text
    // ("download {}: {}"). Empty: every address. Documents from links use
    // refuse_local_addresses.
    ConnectRule connect_rule{};
    // Asked while the transfer runs, about once a second and as data arrive:
    // true gives the load up ("download {}: cancelled"), and a load given up
    // decodes nothing. A transfer shared by several loads is given up only when
    // every one of them gives up. Called on whichever thread runs the transfer,
    // under the download cache's lock: it must be quick, safe from any thread,
    // and load nothing itself. Empty: never. A closed preview gives up its
    // downloads this way.
    std::function<bool()> cancelled{};
};

// What one transfer of a URL gave, and what decides who else may be given it.
struct Transferred {
    // The response body, or why the transfer failed (the text after "download {source}: ").
    std::expected<std::vector<std::uint8_t>, std::string> body;
    std::vector<IpAddress> addresses;  // every connection made, in order
    bool refused = false;              // its connect rule refused an address
    bool cancelled = false;            // it was given up
};

// Downloaded response bodies by trimmed source text, for the life of the
// process, each with the addresses its download connected to, and the transfers
// under way. Its lock is held for one lookup with its copy, one store of a
// transfer's body, one join of a transfer under way, or one check whether all
// who want a transfer gave it up; never during a transfer or a decode.
class ImageDownloadCache {
public:
    // Runs a transfer, giving it up when the function passed says so.
    using Transfer = std::function<Transferred(const std::function<bool()>& cancelled)>;

    // The bytes of `source`, with one transfer per source at a time:
    // - the stored bytes, as lookup serves them under `settings.connect_rule`;
    // - else the outcome of the transfer already under way for `source`, which
    //   this call waits for (giving up, with "cancelled", as soon as its own
    //   settings.cancelled says so): the body, or its failure, when the transfer's rule
    //   refused nothing, this call's rule allows every address it connected to,
    //   and it was not given up. It ran with the limits of the call that started
    //   it. Otherwise this call runs a transfer of its own;
    // - else `transfer` runs in this call, and calls for `source` that come
    //   meanwhile wait for it. It is given up when this call and every one waiting
    //   give up (DownloadSettings::cancelled).
    // A successful transfer's body is stored; a failure is not, so that a later
    // call tries again. Error: the text after "download {source}: ".
    std::expected<std::vector<std::uint8_t>, std::string> obtain(const std::string& source,
                                                                 const DownloadSettings& settings,
                                                                 const Transfer& transfer);
    // A copy of the bytes stored under `source`, if any. With a rule, bytes whose
    // download connected to an address the rule refuses are not served: a
    // download under that rule would have been refused, so it must run itself
    // (a file's document may fetch from this machine, a link's may not).
    std::optional<std::vector<std::uint8_t>> lookup(const std::string& source, const ConnectRule& rule = {}) const;
    // Stores `bytes` under `source` with the addresses they came from, replacing
    // what was there.
    void store(const std::string& source, std::vector<std::uint8_t> bytes, std::vector<IpAddress> addresses = {});
    // How many calls wait for the transfer of `source` under way, besides the
    // one that runs it; 0 when none is under way.
    std::size_t waiting_for(const std::string& source) const;

private:
    struct Entry {
        std::vector<std::uint8_t> bytes;
        std::vector<IpAddress> addresses;
    };
    struct Running;  // a transfer under way and the calls waiting for it
    // The bytes stored under `source` when `rule` allows where they came from;
    // called with the lock held.
    std::optional<std::vector<std::uint8_t>> stored(const std::string& source, const ConnectRule& rule) const;

    mutable std::mutex mutex_;
    std::condition_variable ended_;  // a transfer under way has ended
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::shared_ptr<Running>> running_;
};

// The one cache of the process, created on first use, never emptied and never
// destroyed: a background download may still end while the process exits.
ImageDownloadCache& image_download_cache();

// Reads and decodes the image that `source` names. The source is trimmed of
// Unicode white space; an http:// or https:// URL (scheme in any letter case)
// is downloaded, or served from the cache, and decoded by its signature; any
// other "://" is refused; anything else is a file path, relative paths
// resolving against `base_folder` when given, decoded by its extension. The
// extension is checked before the file is opened, and only a regular file of at
// most PICTURE_FILE_BYTE_LIMIT bytes is read (PNG and JPEG as they decode,
// other formats whole). Every decode holds its share of the process's decode
// budget (image/decode_budget) while it runs, and may wait for room there;
// `control` may refuse a file by what was opened or a picture by its size, or
// give it up (its texts come after "image {source}: " or "decode {source}: ").
// Errors, one line each:
//   "image path is empty"
//   "unsupported image URL scheme (only http/https): {source}"
//   "image {source}: {reason}"      no image extension, file not opened or read, not decoded, over the decoding
//                                   limit, no pixels, more than the decode budget could ever hold
//   "image {source}: not a regular file"                  a FIFO, a device, a socket
//   "image {source}: file exceeds 67108864 byte limit"
//   "download {source}: {reason}"   request failed, status 400 or above, stalled or too slow, body read error,
//                                   an address refused by the settings' connect rule
//   "download {source}: Content-Length {n} exceeds 5242880 byte limit"
//   "download {source}: response exceeds 5242880 byte limit"
//   "decode {source}: {reason}"     downloaded or cached bytes do not decode
std::expected<DecodedImage, std::string> load_image_source(std::string_view source,
                                                           const std::optional<std::filesystem::path>& base_folder,
                                                           const DownloadSettings& settings = {},
                                                           const DecodeControl& control = {});

// The same picture grey, at the size `sizing` chooses from its own size, made
// without a full-size copy where the format allows (decode_grey_by_extension and
// decode_grey_by_signature); the same errors.
std::expected<GreyBitmap, std::string> load_grey_image_source(std::string_view source,
                                                              const std::optional<std::filesystem::path>& base_folder,
                                                              const GreySizing& sizing,
                                                              const DownloadSettings& settings = {},
                                                              const DecodeControl& control = {});

// How many loads (load_image_source, load_grey_image_source) the calling thread
// has made, whatever became of them. A window's thread is to make none while it
// draws: its preview loads on workers (preview/fetch_pool).
std::uint64_t picture_loads_on_this_thread();

// Whether load_image_source downloads `source`: after trimming, it begins with
// "http://" or "https://" in any letter case.
bool is_image_url(std::string_view source);

// The file that load_image_source reads for a local `source`: the trimmed text
// itself when it begins with "/" or no base folder is given, else the base folder
// joined with it. None for an empty source, a URL or another "://" scheme.
std::optional<std::filesystem::path> local_image_path(std::string_view source,
                                                      const std::optional<std::filesystem::path>& base_folder);

}  // namespace kelvanto
