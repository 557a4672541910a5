#include "image/decode_budget.hpp"

#include <algorithm>
#include <cstdint>

#include "image/image_formats.hpp"

namespace kelvanto {

struct DecodeBudget::Hold::Share {
    DecodeBudget* budget;
    std::uint64_t bytes;
    Share(DecodeBudget* b, std::uint64_t n) : budget(b), bytes(n) {}
    ~Share() { budget->give_back(bytes); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
};

std::uint64_t DecodeBudget::Hold::bytes() const { return share_ ? share_->bytes : 0; }

DecodeBudget::DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}

std::expected<DecodeBudget::Hold, std::string> DecodeBudget::hold(std::uint64_t bytes) {
    if (bytes > capacity_)
        return std::unexpected("decoding the picture needs " + std::to_string(bytes) + " bytes, more than the " +
                               std::to_string(capacity_) + " bytes that decodes may hold at once");
    // Made before the wait, so that no allocation can fail once the bytes are taken.
    auto share = std::make_shared<Hold::Share>(this, 0);
    std::unique_lock guard(lock_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(guard, [&] { return serving_ == ticket && capacity_ - held_ >= bytes; });
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    share->bytes = bytes;
    ++serving_;
    changed_.notify_all();  // the next in line may fit too
    return Hold(std::move(share));
}

void DecodeBudget::give_back(std::uint64_t bytes) {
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
    return next_ticket_ - serving_;
}

DecodeBudget& decode_budget() {
    // Never destroyed (see the header): the object is made in storage that no
    // destructor runs on at exit.
    static DecodeBudget* const budget = new DecodeBudget(IMAGE_DECODE_LIMIT + IMAGE_DECODE_LIMIT / 8);
    return *budget;
}

std::expected<DecodeBudget::Hold, std::string> hold_for_decode(const DecodeRequest& request, std::uint64_t width,
                                                               std::uint64_t height, unsigned channels,
                                                               unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                               bool held_pixels) {
    if (auto err = check_decode_limit(width, height, channels, bytes_per_sample)) return std::unexpected(*err);
    // The pixels are within the limit; what a library's estimate adds may not be.
    auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
    std::uint64_t bytes = working_bytes;
    if (held_pixels) bytes = add(bytes, width * height * channels * bytes_per_sample);
    if (request.output_bytes)
        bytes = add(bytes, request.output_bytes(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
    DecodeBudget& budget = request.budget != nullptr ? *request.budget : decode_budget();
    return budget.hold(bytes);
}

}  // namespace kelvanto
