/*
 * Reads a picture's bytes either from a span in memory or from an open RegularFile. read_at copies
 * a bounded slice from either source, and read_all collects 64 KiB chunks until a read returns
 * zero bytes. InputReader::read serves sequential reads from its own 64 KiB window of a file, but
 * passes memory reads and large file reads straight through.
 */
#include "image/image_input.hpp"

#include <algorithm>
#include <cstring>

namespace kelvanto {

std::uint64_t ImageInput::size() const { return file_ != nullptr ? file_->size() : bytes_.size(); }

std::expected<std::size_t, std::string> ImageInput::read_at(std::uint64_t offset, std::uint8_t* out,
                                                            std::size_t count) const {
    if (file_ == nullptr) {
        // An offset at or past the end yields zero bytes, which read_all and InputReader treat as
        // the end of input.
        if (offset >= bytes_.size()) return 0;
        // The minimum is taken in 64 bits before narrowing: with 10 bytes, offset 8 and count 5, n
        // is 2.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }
    auto n = file_->read_at(offset, out, count);
    if (n) return *n;
    if (const auto* io = std::get_if<IoError>(&n.error())) return std::unexpected(to_string(*io));
    return std::unexpected("file exceeds " + std::to_string(file_->max_bytes()) + " byte limit");
}

std::expected<std::vector<std::uint8_t>, std::string> ImageInput::read_all() const {
    if (file_ == nullptr) return std::vector<std::uint8_t>(bytes_.begin(), bytes_.end());
    std::vector<std::uint8_t> all;
    // The reservation uses the size at open, but the loop still reads on until a zero-byte read.
    all.reserve(static_cast<std::size_t>(size()));
    std::uint8_t buffer[65536];
    for (;;) {
        const auto n = read_at(all.size(), buffer, sizeof buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return all;
        all.insert(all.end(), buffer, buffer + *n);
    }
}

std::expected<std::size_t, std::string> InputReader::read(std::uint8_t* out, std::size_t count) {
    if (input_.memory() != nullptr) {  // bytes in memory need no buffer of their own
        const auto n = input_.read_at(position_, out, count);
        if (n) position_ += *n;
        return n;
    }
    std::size_t done = 0;
    while (done < count) {
        const bool buffered = position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size();
        if (!buffered) {
            // A read this large skips the buffer and may return fewer bytes than asked near the
            // end.
            if (count - done >= BUFFER_BYTES) {  // a large read goes straight to its destination
                const auto n = input_.read_at(position_, out + done, count - done);
                if (!n) return std::unexpected(n.error());
                position_ += *n;
                return done + *n;
            }
            buffer_.resize(BUFFER_BYTES);
            const auto n = input_.read_at(position_, buffer_.data(), BUFFER_BYTES);
            if (!n) return std::unexpected(n.error());
            buffer_.resize(*n);
            buffer_start_ = position_;
            // An empty refill means end of input, so the bytes copied so far are returned.
            if (*n == 0) break;
        }
        const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
        const std::size_t n = std::min(count - done, buffer_.size() - at);
        std::memcpy(out + done, buffer_.data() + at, n);
        done += n;
        position_ += n;
    }
    return done;
}

}  // namespace kelvanto
