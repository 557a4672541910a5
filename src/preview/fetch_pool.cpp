#include "preview/fetch_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "image/decode_budget.hpp"
#include "render/paper.hpp"
#include "render/picture_job.hpp"

namespace kelvanto {

using Clock = std::chrono::steady_clock;

struct Fetch {
    FetchRequest request;
    // Written under the pool's lock; read without it by a decode that asks
    // whether it is still wanted.
    std::atomic<bool> wanted = true;  // false once dropped
    // Guarded by the pool's lock:
    std::optional<Fetched> result;
};

// Shared with the worker threads, which are detached: a stalled server must not
// hold the window when the pool goes away. Closing empties the queue and gives
// up the downloads under way, so that each worker ends soon after.
struct FetchPool::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<FetchHandle> queue;  // in the order asked, so also by not_before
    std::size_t threads = 0;        // workers running
    std::size_t idle = 0;           // of them, those not downloading
    std::atomic<bool> closed = false;  // written under the lock; read without it by transfers
    std::function<void()> wake;  // called under the lock, so never after close()
    DownloadSettings download;
    std::size_t workers = 1;

    void close() {
        const std::lock_guard guard(lock);
        closed = true;
        queue.clear();
        wake = nullptr;
        changed.notify_all();
    }
};

namespace {

// The workers of every pool, counted from the moment one is started until it
// has let go of its pool, and those of them inside a call that cannot stop
// (UnstoppableCall). Never destroyed: a worker may end during exit.
struct LiveWorkers {
    std::mutex lock;
    std::condition_variable ended;
    std::size_t count = 0;
    std::atomic<std::size_t> unstoppable{0};
};

LiveWorkers& live_workers() {
    static auto* const live = new LiveWorkers;
    return *live;
}

void worker_started() {
    const std::lock_guard guard(live_workers().lock);
    ++live_workers().count;
}

void worker_ended() {
    LiveWorkers& live = live_workers();
    const std::lock_guard guard(live.lock);
    if (--live.count == 0) live.ended.notify_all();
}

// The text a probe's decode stops with once it has the size.
constexpr std::string_view PROBED = "probed";
// The text a decode stops with when what it reads is not what was counted.
constexpr std::string_view CHANGED = "the picture changed while it was read";

// The picture at a source as the paper shows it, decoded straight to that size;
// for a probe, its size alone. Decodes in the background, and gives up when
// `cancelled` says so.
Fetched fetch_fitted(const FetchRequest& request, const DownloadSettings& settings,
                     const std::function<bool()>& cancelled) {
    Fetched fetched;
    DecodeControl control;
    control.cancelled = cancelled;
    control.background = true;
    control.opened = [&](const FileStamp& file) -> std::optional<std::string> {
        if (request.identity.empty() || file_picture_identity(file) == request.identity) return std::nullopt;
        fetched.changed = true;
        return std::string(CHANGED);
    };
    control.admit = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        fetched.source = PixelSize{w, h};
        if (request.probe) return std::string(PROBED);
        if (request.counted && *request.counted != PixelSize{w, h}) {
            fetched.changed = true;
            return std::string(CHANGED);
        }
        return std::nullopt;
    };
    fetched.picture = load_grey_image_source(request.source, request.base_folder,
                                             paper_sizing(request.dots, request.width), settings, control);
    if (request.probe && fetched.source) fetched.picture = GreyBitmap{};
    return fetched;
}

// Takes fetches from the queue, each when it is due, until the queue is empty or
// the pool closes; then the thread ends, so that no thread outlives the work.
void run_worker(const std::shared_ptr<FetchPool::Shared>& pool) {
    std::unique_lock guard(pool->lock);
    ++pool->idle;
    while (!pool->closed && !pool->queue.empty()) {
        const auto next = pool->queue.front()->request.not_before;
        if (Clock::now() < next) {
            pool->changed.wait_until(guard, next);
            continue;
        }
        const FetchHandle fetch = std::move(pool->queue.front());
        pool->queue.pop_front();
        // Given up when the pool closes or the fetch is dropped; a transfer
        // shared with other loads stops only once none of them wants it.
        const std::function<bool()> unwanted = [pool, fetch] { return pool->closed.load() || !fetch->wanted.load(); };
        DownloadSettings settings = pool->download;
        settings.cancelled = unwanted;
        --pool->idle;
        guard.unlock();
        Fetched outcome;
        try {
            outcome = fetch_fitted(fetch->request, settings, unwanted);
        } catch (const std::bad_alloc&) {
            outcome.picture = std::unexpected("download " + fetch->request.source + ": out of memory");
        }
        guard.lock();
        ++pool->idle;
        if (fetch->wanted) {
            fetch->result = std::move(outcome);
            if (pool->wake) pool->wake();
        }
    }
    --pool->idle;
    --pool->threads;
}

}  // namespace

FetchPool::FetchPool(const DownloadSettings& download, std::size_t workers) : shared_(std::make_shared<Shared>()) {
    shared_->download = download;
    shared_->workers = std::max<std::size_t>(workers, 1);
}

FetchPool::~FetchPool() { shared_->close(); }

std::expected<FetchHandle, std::string> FetchPool::queue(FetchRequest request) {
    auto fetch = std::make_shared<Fetch>();
    fetch->request = std::move(request);
    const std::lock_guard guard(shared_->lock);
    shared_->queue.push_back(fetch);
    // A worker starts when every one there is busy, up to the number allowed;
    // each ends when the queue is empty.
    if (shared_->queue.size() > shared_->idle && shared_->threads < shared_->workers) {
        worker_started();
        try {
            std::thread([pool = shared_]() mutable {
                UnstoppableCall::tally_this_thread(&live_workers().unstoppable);
                run_worker(pool);
                pool.reset();  // the pool's last owner may be this thread
                worker_ended();
            }).detach();
            ++shared_->threads;
        } catch (const std::system_error& e) {
            worker_ended();
            if (shared_->threads == 0) {  // with fewer workers the queue still moves; with none it does not
                shared_->queue.pop_back();
                return std::unexpected("download " + fetch->request.source + ": " + e.what());
            }
        }
    }
    shared_->changed.notify_one();
    return fetch;
}

std::optional<Fetched> FetchPool::take(const FetchHandle& fetch) {
    const std::lock_guard guard(shared_->lock);
    if (!fetch->result) return std::nullopt;
    std::optional<Fetched> result = std::move(fetch->result);
    fetch->result.reset();
    return result;
}

void FetchPool::drop(std::span<const FetchHandle> fetches) {
    if (fetches.empty()) return;
    const std::lock_guard guard(shared_->lock);
    for (const auto& fetch : fetches) {
        fetch->wanted = false;
        std::erase(shared_->queue, fetch);
    }
    shared_->changed.notify_all();  // a worker waiting for a dropped fetch looks again
}

void FetchPool::set_wake(std::function<void()> wake) {
    const std::lock_guard guard(shared_->lock);
    shared_->wake = std::move(wake);
}

bool FetchPool::wakes_host() const {
    const std::lock_guard guard(shared_->lock);
    return static_cast<bool>(shared_->wake);
}

bool wait_for_fetch_workers(std::chrono::steady_clock::duration limit) {
    LiveWorkers& live = live_workers();
    const auto deadline = Clock::now() + limit;
    std::unique_lock guard(live.lock);
    for (;;) {
        // Workers inside calls that cannot stop are not waited for: nothing they
        // touch is torn down. Such a call does not say when it ends, so this
        // looks again every few milliseconds.
        if (live.count <= live.unstoppable.load()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        live.ended.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

}  // namespace kelvanto
