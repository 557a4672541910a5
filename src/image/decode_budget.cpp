/*
 * Keeps the process-wide memory budget for picture decodes. `hold` puts a waiter on a list under
 * the lock, waits until `may_take` admits it, adds its bytes to `held_` and returns a Hold. The
 * Hold's shared Share gives those bytes back through `give_back` when its last copy ends, which
 * wakes every waiter. `decode_share` turns a header's size into bytes, refusing by the decoding
 * limit, the caller's `admit` and the capacity; `hold_share` waits for those bytes, and
 * `hold_for_decode` does both. UnstoppableCall counts calls that cannot be given up, for the
 * process and optionally for a thread's tally.
 */
#include "image/decode_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/cancellable_wait.hpp"
#include "image/codec_support.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// Shared by every copy of one Hold; its destructor returns the bytes, so the budget must outlive
// every Hold, which decode_budget's never-destroyed object ensures.
struct DecodeBudget::Hold::Share {
    DecodeBudget* budget;
    std::uint64_t bytes;
    Share(DecodeBudget* b, std::uint64_t n) : budget(b), bytes(n) {}
    ~Share() { budget->give_back(bytes); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
};

// A default Hold has no share and holds 0 bytes.
std::uint64_t DecodeBudget::Hold::bytes() const { return share_ ? share_->bytes : 0; }

DecodeBudget::DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}

namespace {

// Rounds up: one byte over 1 MiB reads as 2 MiB, exactly 3 MiB as 3.
std::uint64_t mebibytes_up(std::uint64_t bytes) { return bytes / (1u << 20) + (bytes % (1u << 20) != 0 ? 1 : 0); }

std::string too_large(std::uint64_t bytes, std::uint64_t capacity) {
    return "the picture needs " + std::to_string(mebibytes_up(bytes)) + " MiB of memory to decode, more than the " +
           std::to_string(capacity >> 20) + " MiB that pictures may use at once; use a smaller picture";
}

// A request that names no budget uses the process's own.
DecodeBudget& budget_of(const DecodeRequest& request) {
    return request.budget != nullptr ? *request.budget : decode_budget();
}

}  // namespace

// Example: capacity 100 and held 60 leave 40 free; a background request of 30 behind a waiting
// foreground one of 20 sees 20 reserved, and 30 > 40 - 20, so it waits.
bool DecodeBudget::may_take(std::size_t at) const {
    const Waiter& me = *waiters_[at];
    std::uint64_t reserved = 0;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
        if (i == at) continue;
        const Waiter& other = *waiters_[i];
        // A window's or a print's request keeps its room from the preview's workers
        // wherever they stand; one passed often enough keeps it from those after it.
        const bool foreground = me.background && !other.background;
        // Only earlier waiters count, and a starving background one reserves nothing against a
        // foreground request.
        const bool starving =
            i < at && other.passes >= STARVING_AFTER_PASSES && (me.background || !other.background);
        if (foreground || starving) reserved += other.bytes;  // each within the capacity: no overflow
    }
    // held_ never exceeds capacity_, as every take is checked against what is free, so this cannot
    // wrap.
    const std::uint64_t free = capacity_ - held_;
    // The first test keeps `free - reserved` from wrapping.
    return reserved <= free && me.bytes <= free - reserved;
}

std::expected<DecodeBudget::Hold, std::string> DecodeBudget::hold(std::uint64_t bytes, const DecodeControl& control) {
    // Checked before waiting: such a request could never fit and would wait for ever.
    if (bytes > capacity_) return std::unexpected(too_large(bytes, capacity_));
    if (control.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
    // Made before the wait, so that no allocation can fail once the bytes are taken.
    auto share = std::make_shared<Hold::Share>(this, 0);
    // Lives on this frame; waiters_ keeps its address only until Leave removes it.
    Waiter me{bytes, control.background, 0};
    std::unique_lock guard(lock_);
    waiters_.push_back(&me);
    // However this ends (served, given up, or a `cancelled` that throws), the list
    // keeps no pointer to `me`, and what it kept others from taking is theirs.
    struct Leave {
        std::unique_lock<std::mutex>& guard;
        std::vector<Waiter*>& waiters;
        std::condition_variable& changed;
        Waiter* me;
        ~Leave() {
            // Retakes the lock if the wait left it released.
            if (!guard.owns_lock()) guard.lock();
            std::erase(waiters, me);
            // Leaving may free room that this waiter's reservation kept from others.
            changed.notify_all();
        }
    } leave{guard, waiters_, changed_, &me};
    // Found again on every check, since other waiters leave and shift the indices.
    const auto position = [&] { return static_cast<std::size_t>(std::ranges::find(waiters_, &me) - waiters_.begin()); };
    if (!wait_unless_given_up(changed_, guard, [&] { return may_take(position()); }, control.cancelled))
        return std::unexpected(std::string(DECODE_CANCELLED));
    const std::size_t at = position();
    // Every earlier waiter has just been passed, counting towards STARVING_AFTER_PASSES.
    for (std::size_t i = 0; i < at; ++i) ++waiters_[i]->passes;
    // Removed here, so Leave's erase later finds nothing to remove.
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(at));
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    ++served_;
    // Set only once held_ has grown, so the share gives back exactly what was taken.
    share->bytes = bytes;
    return Hold(std::move(share));
}

void DecodeBudget::give_back(std::uint64_t bytes) {
    // The share of a wait that failed returns without taking the lock.
    if (bytes == 0) return;
    const std::lock_guard guard(lock_);
    held_ -= bytes;
    changed_.notify_all();
}

std::uint64_t DecodeBudget::held() const {
    const std::lock_guard guard(lock_);
    return held_;
}

std::uint64_t DecodeBudget::peak() const {
    const std::lock_guard guard(lock_);
    return peak_;
}

std::uint64_t DecodeBudget::waiting() const {
    const std::lock_guard guard(lock_);
    return waiters_.size();
}

std::uint64_t DecodeBudget::served() const {
    const std::lock_guard guard(lock_);
    return served_;
}

DecodeBudget& decode_budget() {
    // Never destroyed (see the header): the object is made in storage that no
    // destructor runs on at exit.
    static DecodeBudget* const budget = new DecodeBudget(IMAGE_DECODE_LIMIT + IMAGE_DECODE_LIMIT / 8);
    return *budget;
}

namespace {

std::atomic<std::size_t> unstoppable_calls{0};
// The calling thread's tally, and how deep it is inside such calls.
thread_local std::atomic<std::size_t>* thread_tally = nullptr;
thread_local unsigned thread_depth = 0;

}  // namespace

UnstoppableCall::UnstoppableCall() {
    unstoppable_calls.fetch_add(1);
    // thread_depth counts nesting, so a thread adds one to its tally however deep its calls go.
    if (thread_depth++ == 0 && thread_tally != nullptr) thread_tally->fetch_add(1);
}
UnstoppableCall::~UnstoppableCall() {
    if (--thread_depth == 0 && thread_tally != nullptr) thread_tally->fetch_sub(1);
    unstoppable_calls.fetch_sub(1);
}
std::size_t UnstoppableCall::under_way() { return unstoppable_calls.load(); }
void UnstoppableCall::tally_this_thread(std::atomic<std::size_t>* tally) { thread_tally = tally; }

std::expected<std::uint64_t, std::string> decode_share(const DecodeRequest& request, std::uint64_t width,
                                                       std::uint64_t height, unsigned channels,
                                                       unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                       bool held_pixels) {
    // Passing this bounds width × height × channels × bytes, so the product below cannot overflow.
    if (auto err = check_decode_limit(width, height, channels, bytes_per_sample)) return std::unexpected(*err);
    // Within the decoding limit, both fit 32 bits.
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    if (request.control.admit) {
        if (auto refusal = request.control.admit(w, h)) return std::unexpected(std::move(*refusal));
    }
    // The pixels are within the limit; what a library's estimate adds may not be.
    std::uint64_t bytes = working_bytes;
    if (held_pixels) bytes = saturating_add(bytes, width * height * channels * bytes_per_sample);
    // Saturating: an estimate past 64 bits becomes the maximum and is refused below.
    if (request.output_bytes) bytes = saturating_add(bytes, request.output_bytes(w, h));
    const std::uint64_t capacity = budget_of(request).capacity();
    // Refused here too, so a caller of decode_share learns of it without waiting.
    if (bytes > capacity) return std::unexpected(too_large(bytes, capacity));
    return bytes;
}

std::expected<DecodeBudget::Hold, std::string> hold_share(const DecodeRequest& request, std::uint64_t bytes) {
    return budget_of(request).hold(bytes, request.control);
}

std::expected<DecodeBudget::Hold, std::string> hold_for_decode(const DecodeRequest& request, std::uint64_t width,
                                                               std::uint64_t height, unsigned channels,
                                                               unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                               bool held_pixels) {
    const auto bytes = decode_share(request, width, height, channels, bytes_per_sample, working_bytes, held_pixels);
    if (!bytes) return std::unexpected(bytes.error());
    return hold_share(request, *bytes);
}

}  // namespace kelvanto
