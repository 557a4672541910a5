#pragma once
// The bytes of a picture as its decoder reads them: in memory (a download, or a
// file of a format read whole), or an open regular file read as the decoder
// asks, so that a large picture file is never held whole beside its pixels.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

class ImageInput {
public:
    ImageInput(ImageBytes bytes) : bytes_(bytes) {}  // NOLINT: bytes in memory are the common input
    explicit ImageInput(const RegularFile& file) : file_(&file) {}

    // The bytes there are (a file: when it was opened).
    std::uint64_t size() const;
    // The bytes when they are in memory, without a copy; null for a file.
    const ImageBytes* memory() const { return file_ == nullptr ? &bytes_ : nullptr; }

    // Up to `count` bytes from `offset`, fewer only at the end; for a file,
    // the reason a read failed: the system's text, or "file exceeds {bound}
    // byte limit" for a file that grew past its bound.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

    // Every byte, for a decoder that reads from memory only.
    std::expected<std::vector<std::uint8_t>, std::string> read_all() const;

private:
    ImageBytes bytes_;
    const RegularFile* file_ = nullptr;
};

// Reads an input from front to back, a file through a buffer of its own, for
// decoders that walk a file's structure: a few bytes at a time, skipping what
// they do not need without reading it.
class InputReader {
public:
    explicit InputReader(const ImageInput& input) : input_(input) {}

    std::uint64_t position() const { return position_; }
    bool at_end() const { return position_ >= input_.size(); }
    // Up to `count` bytes from the position on, which moves past them.
    std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t count);
    // Moves the position; nothing is read until the next read.
    void seek(std::uint64_t position) { position_ = position; }
    void skip(std::uint64_t count) { position_ += count; }

private:
    static constexpr std::size_t BUFFER_BYTES = 65536;
    const ImageInput& input_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0;  // the input offset of buffer_[0]
};

}  // namespace kelvanto
