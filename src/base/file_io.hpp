#pragma once
// Whole-file reading and writing for the files kelvanto keeps (documents, the
// settings file), with the operating system's error number kept for the texts
// users see.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace kelvanto {

// Writes every byte to an open descriptor, going on after partial writes and
// interruptions; false at the first error, which errno then holds.
bool write_fd(int fd, std::string_view bytes);

// Every byte of the file; a file longer than `max_bytes` (an endless device among
// them) is the error EFBIG once that many bytes have been read.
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
