/*
 * Builds the identity strings that tell a job's pictures apart and the refusal text for a job past
 * its pixel bound, and keeps the PictureJob bookkeeping. A job has one running total, pixels_,
 * that only add raises, and never past limit_. count charges it once per picture and target size.
 * count_as_read installs decode callbacks that learn each source size and charge every decode.
 */
#include "render/picture_job.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "image/image_source.hpp"

namespace kelvanto {

std::string file_picture_identity(const FileStamp& file) {
    // Numbers apart by spaces: no part of them can run into the next.
    return "file " + std::to_string(file.device) + ' ' + std::to_string(file.inode) + ' ' + std::to_string(file.size) +
           ' ' + std::to_string(file.modified_ns) + ' ' + std::to_string(file.changed_ns);
}

std::optional<std::string> picture_identity(std::string_view source,
                                            const std::optional<std::filesystem::path>& base_folder) {
    // A URL is identified by its text alone, without being fetched.
    if (is_image_url(source)) return "url " + std::string(utf8::trim(source));
    const auto path = local_image_path(source, base_folder);
    if (!path) return std::nullopt;
    const auto stamp = file_stamp(*path);
    if (!stamp) return std::nullopt;
    return file_picture_identity(*stamp);
}

std::string job_picture_identity(std::string_view source, const std::optional<std::filesystem::path>& base_folder) {
    // The fallback prefix differs from "url " and "file ", so a source that cannot be looked at
    // never shares an identity with one that can.
    return picture_identity(source, base_folder).value_or("source " + std::string(utf8::trim(source)));
}

std::string job_pixel_limit_text(std::uint64_t limit) {
    // Megapixels are the limit shifted right by 20, rounding down: the default 2^30 reads as 1024
    // megapixels, and 1,500,000 as 1 megapixel.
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

bool PictureJob::add(PixelSize source) {
    const std::uint64_t pixels = std::uint64_t{source.width} * source.height;
    // The room left is limit_ minus pixels_, floored at 0 so the unsigned subtraction cannot wrap;
    // the product of two 32-bit sides fits in 64 bits. Example: with limit 2^30 and 1,000,000,000
    // counted, 73,741,824 remain, so an 8000 × 8000 source (64,000,000) fits.
    if (pixels > limit_ - std::min(pixels_, limit_)) return false;
    pixels_ += pixels;
    return true;
}

bool PictureJob::fits(PixelSize source) const {
    return std::uint64_t{source.width} * source.height <= limit_ - std::min(pixels_, limit_);
}

bool PictureJob::count(const std::string& identity, PixelSize source, PixelSize target) {
    const auto key = std::pair{identity, target};
    // The same target from a source of the same size costs nothing; from a source of another size
    // it is charged again and replaces the entry.
    if (const auto it = counted_.find(key); it != counted_.end() && it->second == source) return true;
    if (!add(source)) return false;
    counted_.insert_or_assign(key, source);
    return true;
}

void PictureJob::count_as_read(DecodeControl& control, GreySizing sizing, JobDecode& decode) {
    control.opened = [&decode](const FileStamp& file) -> std::optional<std::string> {
        decode.identity = file_picture_identity(file);
        return std::nullopt;
    };
    control.admit = [this, sizing = std::move(sizing), &decode](std::uint32_t w,
                                                                std::uint32_t h) -> std::optional<std::string> {
        const PixelSize source{w, h};
        // The size is learnt and the target set before the limit is checked, so a refused decode
        // still records both.
        learn(decode.identity, source);
        decode.target = sizing(w, h);
        if (!add(source)) return job_pixel_limit_text(limit_);
        return std::nullopt;
    };
}

}  // namespace kelvanto
