#pragma once
// Whole-file reading and writing for the files kelvanto keeps (documents, the
// settings file), with the operating system's error number kept for the texts
// users see.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"

namespace kelvanto {

// Writes every byte to an open descriptor, going on after partial writes and
// interruptions; false at the first error, which errno then holds.
bool write_fd(int fd, std::string_view bytes);

// Why read_regular_file gave no bytes: the system's error (a folder is EISDIR),
// or a refusal of its own.
enum class FileRefusal : std::uint8_t {
    NotARegularFile,  // a FIFO, a device or a socket: never read
    TooLarge,         // more than the bound
};
using FileReadError = std::variant<IoError, FileRefusal>;

// Which file a path led to and in what state, as the system tells it: the file
// (device and inode) and what changes when it is written (its size, its
// modification and change times in nanoseconds). Two equal stamps are the same
// file unchanged.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    std::uint64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names now (symbolic links followed); none when it
// cannot be looked at. What is read later through the name may be another file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A regular file of at most `max_bytes` bytes, open for reading where its
// reader asks, so that it need not be held in memory whole. Opened as
// read_regular_file opens it: without waiting, and only a regular file; one
// whose size is over the bound is refused before anything is read.
class RegularFile {
public:
    static std::expected<RegularFile, FileReadError> open(const std::filesystem::path& path, std::uint64_t max_bytes);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    std::uint64_t size() const { return stamp_.size; }  // when it was opened
    std::uint64_t max_bytes() const { return max_bytes_; }
    // The file read, from its open descriptor, as it was when it was opened.
    const FileStamp& stamp() const { return stamp_; }

    // Up to `count` bytes from `offset`, fewer only where the file ends, going on
    // after interruptions and short reads. A file that has grown past the bound
    // since it was opened is refused (TooLarge) as soon as a byte past the bound
    // would be read.
    std::expected<std::size_t, FileReadError> read_at(std::uint64_t offset, void* out, std::size_t count) const;

private:
    RegularFile(int fd, const FileStamp& stamp, std::uint64_t max_bytes) : fd_(fd), stamp_(stamp), max_bytes_(max_bytes) {}
    int fd_ = -1;
    FileStamp stamp_;
    std::uint64_t max_bytes_ = 0;
};

// Every byte of a regular file of at most `max_bytes` bytes. The file is opened
// without waiting (a FIFO without a writer would hold open() for ever) and only
// a regular file is read: a FIFO or a device may never end or never answer. A
// file whose size is over the bound is refused before anything is read; one that
// grows past it while being read is refused after at most `max_bytes` + 1 bytes.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_regular_file with its refusals as I/O errors of the program's own, named by
// the path: "{path} is not a regular file" (kind InvalidInput) and "{path} is
// larger than {max_bytes} bytes" (kind FileTooLarge).
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = std::string().max_size());

// Creates the folder and every missing ancestor (permission bits 0777 before the
// process's file-creation mask). Folders that exist already are fine; anything
// else standing at one of those paths is the error EEXIST.
std::expected<void, IoError> make_folders(const std::filesystem::path& folder);

// Replaces the file's contents with `bytes` so that, whatever happens meanwhile (a
// crash, a full disk), the path holds either the old contents or the new ones,
// never a part: the bytes go to a new file beside the target, are flushed to the
// disk, and that file is renamed over the target. Only a regular file is replaced:
// a target that is anything else (a device, a pipe, a socket) is refused with an
// InvalidInput error naming it, a folder with EISDIR. A target that is a symbolic
// link is written through (its destination, a regular file or none yet, is
// replaced, the link stays), so that a document or settings file kept elsewhere
// and linked to stays one file; an existing target's permission bits are kept, a
// new one gets 0666 before the mask. The folder must exist. On failure the target
// is untouched and no new file is left. Writing past the process's file-size limit
// fails with EFBIG only while SIGXFSZ is ignored (kelvanto-bin ignores it).
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvanto
