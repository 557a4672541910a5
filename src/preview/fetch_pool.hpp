#pragma once
// The preview's picture pool: pictures, local files and those named by http(s)
// sources, are read (downloaded) and decoded to the size the paper shows them on
// a few background threads, so that neither a slow or stalled server nor a large
// picture ever holds a frame, and the window's own thread decodes nothing.
//
// A fetch is queued with the time before which it may not start (the preview
// waits until a source has stopped changing). Workers take the queued fetches in
// order, each once it is due. A worker is a thread started when a fetch is queued
// while every running one is busy, up to the pool's number of workers; it ends as
// soon as the queue is empty, so no thread waits for work that is not there.
// Workers are detached: a window that goes away never waits for a stalled server.
// Fetches of one source at several widths, or a fetch and a print of the same
// source, share one transfer (ImageDownloadCache::obtain).
// What a worker uses is shared with it and lives as long as the last of them.
//
// The host takes a fetch's result once it has ended (take), and is woken when
// one is ready (set_wake). A fetch no longer wanted is dropped: a queued one
// never starts, a running one gives up its decode and its result is thrown
// away. Destroying the pool closes it: the queue empties, the wake function is
// dropped (it is never called again), the transfers and decodes under way are
// given up (DownloadSettings::cancelled, DecodeControl::cancelled: a wait for a
// transfer or for the decode budget, and a decode, end within a fraction of a
// second) and nothing more is decoded, so each worker ends soon after. Decodes
// run in the background (DecodeControl::background): one of the window's own
// thread never waits behind them. A program ends only once its workers have (wait_for_fetch_workers):
// the libraries a decode runs in tear down their own state at exit (OpenEXR its
// thread pool). Should one outlast that wait, what it touches of this program
// (the download cache, the HTTP client, the decode budget) is never torn down.
//
// Every member is called from the host's thread; the wake function is called
// from a worker, under the pool's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "image/grey_bitmap.hpp"
#include "image/image_source.hpp"
#include "template/blocks.hpp"

namespace kelvanto {

// A picture as the paper shows it, or the loader's message (one line) in its place.
using FetchOutcome = std::expected<GreyBitmap, std::string>;

// One picture to fetch: its source (an http(s) URL, or a file resolved against
// `base_folder`), the width asked for and the paper's.
struct FetchRequest {
    std::string source;
    ImageWidth width;
    std::uint16_t dots = 0;
    std::chrono::steady_clock::time_point not_before;  // it does not start before this
    // Only the picture's size is wanted: its header is read and nothing is
    // decoded, so that a preview can count what a decode would cost first.
    bool probe = false;
    std::optional<std::filesystem::path> base_folder{};
    // What the preview counted the picture as: its identity (picture_identity)
    // and, for a picture wanted at a size, the size of its source. A file that
    // is not the one identified once it is open, or a header of another size, is
    // not decoded (Fetched::changed). Empty: not checked.
    std::string identity{};
    std::optional<PixelSize> counted{};
};

// What a fetch gave: the picture as the paper shows it (empty for a probe), or
// the loader's message; and the size of its source, once its header was read.
struct Fetched {
    FetchOutcome picture;
    std::optional<PixelSize> source;
    // What was read is not what the request counted (the file was replaced, the
    // header tells another size): nothing was decoded, and the picture is to be
    // counted and asked for again.
    bool changed = false;
};

// One queued fetch; the pool and its workers share it.
struct Fetch;
using FetchHandle = std::shared_ptr<Fetch>;

class FetchPool {
public:
    // `download` holds the limits and the connect rule of every fetch; at most
    // `workers` (at least 1) run at once.
    FetchPool(const DownloadSettings& download, std::size_t workers);
    ~FetchPool();
    FetchPool(const FetchPool&) = delete;
    FetchPool& operator=(const FetchPool&) = delete;

    // Queues a fetch, starting a worker for it when every running one is busy
    // and there is room for another. Error: "download {source}: {reason}" when no
    // worker runs and none could be started (nothing is queued then).
    std::expected<FetchHandle, std::string> queue(FetchRequest request);

    // The fetch's result once it has ended, moved out: none while it waits or
    // runs, and none again once taken.
    std::optional<Fetched> take(const FetchHandle& fetch);

    // Fetches no longer wanted: a queued one leaves the queue, a running one
    // gives up its decode (and its transfer, when no other load wants it) and
    // its result is thrown away.
    void drop(std::span<const FetchHandle> fetches);

    // Called from a worker once a result is ready for take; it must be safe to
    // call from any thread. Empty: the host is not woken and asks for frames.
    void set_wake(std::function<void()> wake);
    bool wakes_host() const;

    struct Shared;  // the queue and what the workers share; defined with the pool

private:
    std::shared_ptr<Shared> shared_;
};

// Waits until no worker of any pool of this process runs, at most `limit`; true
// when none does, or those that do are inside calls that cannot stop
// (UnstoppableCall), which touch nothing that is torn down. A program with
// previews calls it before it ends: a worker whose pool was closed gives up what
// it does within a fraction of a second (a transfer within about a second), and
// one decoding while the process's statics are destroyed could run into a
// library's torn-down state (OpenEXR's thread pool).
bool wait_for_fetch_workers(std::chrono::steady_clock::duration limit);

// How long a program waits for them as it ends: well past a given-up transfer
// and the longest decode, yet short should a worker never end.
inline constexpr std::chrono::seconds FETCH_WORKERS_EXIT_WAIT{10};

}  // namespace kelvanto
