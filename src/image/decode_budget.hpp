#pragma once
// The memory that picture decodes may hold at once, for the whole process: the
// print, the preview's decodes of local files and its download workers all
// decode through one budget. A decode takes its share as soon as its header
// tells how much it will hold (its pixels, its library's working memory, the
// grey bitmap its caller makes of it) and gives it back when it is done, so a
// document naming many large pictures costs the memory of the few that fit
// beside each other, not of all of them at once.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelvanto {

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // A share of the budget, given back when the last copy of it ends.
    class Hold {
    public:
        Hold() = default;
        std::uint64_t bytes() const;
        // A share says nothing of the picture it was taken for.
        bool operator==(const Hold&) const { return true; }

    private:
        friend class DecodeBudget;
        struct Share;
        explicit Hold(std::shared_ptr<Share> share) : share_(std::move(share)) {}
        std::shared_ptr<Share> share_;
    };

    // Waits until `bytes` fit beside what the decodes in flight hold, then holds
    // them. Requests are served in the order they came, so a large one is never
    // passed for ever by later small ones; every decode in flight ends by
    // itself (each format bounds its work), so the wait ends. More than the
    // whole budget could never fit: that fails at once, with
    // "decoding the picture needs {bytes} bytes, more than the {capacity} bytes that decodes may hold at once".
    std::expected<Hold, std::string> hold(std::uint64_t bytes);

    std::uint64_t capacity() const { return capacity_; }
    // What the holds alive now hold together, the most they ever held at once,
    // and how many requests wait for room now.
    std::uint64_t held() const;
    std::uint64_t peak() const;
    std::uint64_t waiting() const;

private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;  // given to each request as it comes
    std::uint64_t serving_ = 0;      // the ticket that may take its share next
};

// The budget of the process: the decoding limit of one picture and an eighth
// more for its library's buffers and the grey bitmap made of it. Created on
// first use and never destroyed: a preview worker left running when the
// process ends may still be decoding.
DecodeBudget& decode_budget();

// What a decode asks of a budget beside its own memory.
struct DecodeRequest {
    DecodeBudget* budget = nullptr;  // none: decode_budget()
    // The bytes the caller makes of the picture while the decode still holds
    // its share (the grey bitmap at the size it is shown), by the picture's
    // width and height; none: nothing.
    std::function<std::uint64_t(std::uint32_t, std::uint32_t)> output_bytes;
};

// The share one decode takes once its header is read, for a picture of
// width x height pixels of `channels` samples of `bytes_per_sample` bytes held
// whole, `working_bytes` of its library's own beside them, and the request's
// output. Refuses first what may not be decoded at all (check_decode_limit:
// NO_PIXELS, the decoding limit); then waits on the budget as `hold` does.
// `held_pixels` false: the pixels are only walked row by row (the bytes of the
// rows are part of `working_bytes`), and only their size is checked.
std::expected<DecodeBudget::Hold, std::string> hold_for_decode(const DecodeRequest& request, std::uint64_t width,
                                                               std::uint64_t height, unsigned channels,
                                                               unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                               bool held_pixels = true);

}  // namespace kelvanto
