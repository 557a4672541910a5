#include "render/picture_job.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "image/image_source.hpp"

namespace kelvanto {

namespace {

std::uint64_t nanoseconds(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::optional<std::string> picture_identity(std::string_view source,
                                            const std::optional<std::filesystem::path>& base_folder) {
    if (is_image_url(source)) return "url " + std::string(utf8::trim(source));
    const auto path = local_image_path(source, base_folder);
    if (!path) return std::nullopt;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    // Numbers apart by spaces: no part of them can run into the next.
    return "file " + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) +
           ' ' + std::to_string(nanoseconds(st.st_mtim)) + ' ' + std::to_string(nanoseconds(st.st_ctim));
}

std::string job_picture_identity(std::string_view source, const std::optional<std::filesystem::path>& base_folder) {
    return picture_identity(source, base_folder).value_or("source " + std::string(utf8::trim(source)));
}

std::string job_pixel_limit_text(std::uint64_t limit) {
    const std::string amount =
        limit >= (1u << 20) ? std::to_string(limit >> 20) + " megapixels" : std::to_string(limit) + " pixels";
    return "the pictures of this receipt need more than " + amount +
           " decoded together; use smaller pictures, or fewer sizes of one picture";
}

std::string job_pixel_refusal(std::string_view source, std::uint64_t limit) {
    const std::string s(utf8::trim(source));
    return (is_image_url(s) ? "decode " : "image ") + s + ": " + job_pixel_limit_text(limit);
}

std::optional<PixelSize> PictureJob::source_size(const std::string& identity) const {
    if (const auto it = learnt_.find(identity); it != learnt_.end()) return it->second;
    if (known_ != nullptr) {
        if (const auto it = known_->find(identity); it != known_->end()) return it->second;
    }
    return std::nullopt;
}

void PictureJob::learn(const std::string& identity, PixelSize source) { learnt_[identity] = source; }

bool PictureJob::count(const std::string& identity, PixelSize source, PixelSize target) {
    if (counted(identity, target)) return true;
    const std::uint64_t pixels = std::uint64_t{source.width} * source.height;
    if (pixels > limit_ - std::min(pixels_, limit_)) return false;
    pixels_ += pixels;
    counted_.emplace(identity, target);
    return true;
}

bool PictureJob::counted(const std::string& identity, PixelSize target) const {
    return counted_.contains({identity, target});
}

std::function<std::optional<std::string>(std::uint32_t, std::uint32_t)> PictureJob::admit(
    std::string identity, GreySizing sizing, std::optional<PixelSize>& shown) {
    return [this, identity = std::move(identity), sizing = std::move(sizing), &shown](
               std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        shown = sizing(w, h);
        learn(identity, PixelSize{w, h});
        if (count(identity, PixelSize{w, h}, *shown)) return std::nullopt;
        return job_pixel_limit_text(limit_);
    };
}

}  // namespace kelvanto
