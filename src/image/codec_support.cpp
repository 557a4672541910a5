#include "image/codec_support.hpp"

namespace kelvanto {

std::string dimensions(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::string too_short(std::string_view format, std::uint64_t width, std::uint64_t height) {
    return std::string(format) + " data is too short for " + dimensions(width, height);
}

}  // namespace kelvanto
