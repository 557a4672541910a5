#pragma once
// The pictures of one print job, or of one build of the preview, counted
// together. One picture can be named many ways (`logo.png`, `./logo.png`, a link
// to it) and asked for at many widths; each size of it costs a decode of the
// whole source. So pictures are told apart by what is read, not by how they are
// written, a size of one is decoded once, and all the decodes of a job together
// may take at most JOB_DECODE_PIXEL_LIMIT source pixels: a document of a few
// kilobytes would otherwise ask for hours of decoding before its first byte
// printed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "image/grey_bitmap.hpp"

namespace kelvanto {

// Source pixels that the decodes of one job may take together: twice the
// largest picture that may be decoded at all (a grey picture at the decoding
// limit), so that any picture the limit allows prints, at two sizes even, while
// a job that asks for more costs at most a few seconds of decoding.
inline constexpr std::uint64_t JOB_DECODE_PIXEL_LIMIT = std::uint64_t{1} << 30;

// What a job's picture is, as far as can be told without reading it: a URL by
// its trimmed text ("url " and the text); a file by the file (device and inode)
// and its state (size, modification and change times in nanoseconds), so that a
// rewritten file is another picture. None for an empty source, another scheme,
// or a file that cannot be looked at: the loader refuses those on its own.
std::optional<std::string> picture_identity(std::string_view source,
                                            const std::optional<std::filesystem::path>& base_folder);

// picture_identity, or for a source that cannot be looked at "source " and its
// trimmed text: its load fails, and what it decodes still counts.
std::string job_picture_identity(std::string_view source, const std::optional<std::filesystem::path>& base_folder);

// The text of a picture past a job's bound of `limit` pixels, after its source
// (see job_pixel_refusal): "the pictures of this receipt need more than 1024
// megapixels decoded together; use smaller pictures, or fewer sizes of one
// picture" (the megapixels rounded down; below one, the pixels).
std::string job_pixel_limit_text(std::uint64_t limit = JOB_DECODE_PIXEL_LIMIT);

// The whole line of that refusal for `source`, prefixed as the loader prefixes
// a failure of the same source: "decode {source}: " for a URL, "image {source}: "
// for a file (the source trimmed).
std::string job_pixel_refusal(std::string_view source, std::uint64_t limit = JOB_DECODE_PIXEL_LIMIT);

// The pictures of one job, in the order the job lays them out.
class PictureJob {
public:
    // Sizes learnt earlier, by identity (a preview keeps them from one build to
    // the next); none: the job learns them as it decodes.
    // The job may decode `limit` source pixels together.
    explicit PictureJob(const std::map<std::string, PixelSize>* known_sizes = nullptr,
                        std::uint64_t limit = JOB_DECODE_PIXEL_LIMIT)
        : known_(known_sizes), limit_(limit) {}

    // The source size of a picture, when known: learnt by this job or given.
    std::optional<PixelSize> source_size(const std::string& identity) const;
    void learn(const std::string& identity, PixelSize source);

    // Counts one size of a picture, `target`, of a source of `source` pixels:
    // true when it was counted before (it costs nothing more) or fits in what the
    // job may still decode; false, counting nothing, when it does not.
    bool count(const std::string& identity, PixelSize source, PixelSize target);
    // Whether that size of the picture has been counted.
    bool counted(const std::string& identity, PixelSize target) const;

    // What a decode of the picture `identity`, made at the size `sizing` chooses,
    // asks once its header is read (DecodeControl::admit): the job learns the
    // source's size, and counts the size it is shown at, which `shown` receives;
    // a size the job has no room for is refused with job_pixel_limit_text.
    std::function<std::optional<std::string>(std::uint32_t, std::uint32_t)> admit(std::string identity, GreySizing sizing,
                                                                                 std::optional<PixelSize>& shown);

    // Source pixels counted so far, and the most there may be.
    std::uint64_t pixels() const { return pixels_; }
    std::uint64_t limit() const { return limit_; }
    // What this job learnt.
    const std::map<std::string, PixelSize>& learnt() const { return learnt_; }

private:
    const std::map<std::string, PixelSize>* known_;
    std::uint64_t limit_;
    std::map<std::string, PixelSize> learnt_;
    std::set<std::pair<std::string, PixelSize>> counted_;
    std::uint64_t pixels_ = 0;
};

}  // namespace kelvanto
