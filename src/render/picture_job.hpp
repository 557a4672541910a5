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
#include <string>
#include <string_view>
#include <utility>

#include "base/file_io.hpp"
#include "image/decode_budget.hpp"
#include "image/grey_bitmap.hpp"

namespace kelvanto {

// Source pixels that the decodes of one job may take together: twice the
// largest picture that may be decoded at all (a grey picture at the decoding
// limit), so that any picture the limit allows prints, at two sizes even, while
// a job that asks for more costs at most a few seconds of decoding.
inline constexpr std::uint64_t JOB_DECODE_PIXEL_LIMIT = std::uint64_t{1} << 30;

// What a job's picture is, as far as can be told without reading it: a URL by
// its trimmed text ("url " and the text); a file by what its name leads to now
// (file_picture_identity of its stat), so that a rewritten file is another
// picture. None for an empty source, another scheme, or a file that cannot be
// looked at: the loader refuses those on its own. What a decode reads may still
// be another file (the name changed meanwhile): a job counts a decode by the
// file it read (PictureJob::count_as_read).
std::optional<std::string> picture_identity(std::string_view source,
                                            const std::optional<std::filesystem::path>& base_folder);

// A file's identity as a picture: "file " and its device, inode, size,
// modification and change times.
std::string file_picture_identity(const FileStamp& file);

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

// What one decode of a job's picture read: the picture's identity (the file's
// own, from the descriptor it was read through; a URL's text) and, once its
// header was read, the size it was made at.
struct JobDecode {
    std::string identity;
    std::optional<PixelSize> target;
};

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

    // Counts one size of a picture, `target`, of a source of `source` pixels, for
    // one decode that every line showing that size shares (the preview): true when
    // that size was counted before from a source of the same size (it costs
    // nothing more) or it fits in what the job may still decode; false, counting
    // nothing, when it does not. A size counted from a source of another size is
    // counted again: what is decoded now is another picture.
    bool count(const std::string& identity, PixelSize source, PixelSize target);

    // Whether a decode of a source of `source` pixels would still fit: a job
    // refuses a picture whose size it knows before it opens it.
    bool fits(PixelSize source) const;

    // Makes `control` count the decode it is given to, as the decode reads (the
    // printer output, where every decode is its own): the file opened names the
    // picture (`decode.identity`, which starts as the identity of its source; a
    // download keeps it), the job learns its size from its header and counts
    // that decode, whatever was counted before, since it is made; one the job has
    // no room for is refused with job_pixel_limit_text. `decode` receives the
    // size it was made at, and must outlive the decode.
    void count_as_read(DecodeControl& control, GreySizing sizing, JobDecode& decode);

    // Source pixels counted so far, and the most there may be.
    std::uint64_t pixels() const { return pixels_; }
    std::uint64_t limit() const { return limit_; }

private:
    bool add(PixelSize source);

    const std::map<std::string, PixelSize>* known_;
    std::uint64_t limit_;
    std::map<std::string, PixelSize> learnt_;
    // Each size counted, by picture and size, with the source it was counted from.
    std::map<std::pair<std::string, PixelSize>, PixelSize> counted_;
    std::uint64_t pixels_ = 0;
};

}  // namespace kelvanto
