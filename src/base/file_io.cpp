#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace kelvanto {
namespace {

// A descriptor closed on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, reporting the error that close itself may bring (a delayed write).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The file a path finally names, following symbolic links (also one whose
// destination does not exist yet), so that replacing it keeps the links.
std::filesystem::path final_destination(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a chain of links
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) break;
        const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// A new file beside `target`, opened for writing; its path is put in `created`.
int create_sibling(const std::filesystem::path& target, mode_t mode, std::filesystem::path& created) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
        std::string name = ".";
        name += target.filename().string();
        name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" + std::to_string(attempt);
        created = target;
        created.replace_filename(name);
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Another writer's leftover, or a second save in the same clock tick.
        if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
    }
}

std::uint64_t nanoseconds(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                     .inode = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .modified_ns = nanoseconds(st.st_mtim),
                     .changed_ns = nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<RegularFile, FileReadError> RegularFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError{EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileRefusal::NotARegularFile);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(FileRefusal::TooLarge);
    RegularFile file(fd.get(), stamp_of(st), max_bytes);
    fd.release();
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_), max_bytes_(other.max_bytes_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        stamp_ = other.stamp_;
        max_bytes_ = other.max_bytes_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileReadError> RegularFile::read_at(std::uint64_t offset, void* out, std::size_t count) const {
    auto* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t at = offset + done;
        if (at > max_bytes_) return std::unexpected(FileRefusal::TooLarge);
        // One byte past the bound is enough to know that a growing file is over it
        // (and the largest bound leaves no byte past it to count).
        const std::uint64_t left = max_bytes_ - at;
        const std::uint64_t room = left == UINT64_MAX ? left : left + 1;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, room));
        const ssize_t n = ::pread(fd_, to + done, want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        if (at + static_cast<std::uint64_t>(n) > max_bytes_) return std::unexpected(FileRefusal::TooLarge);
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = RegularFile::open(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    std::string data;
    data.reserve(static_cast<std::size_t>(file->size()));
    char buf[65536];
    for (;;) {
        const auto n = file->read_at(data.size(), buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        data.append(buf, *n);
    }
    return data;
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto data = read_regular_file(path, max_bytes);
    if (data) return std::move(*data);
    if (const auto* refusal = std::get_if<FileRefusal>(&data.error())) {
        if (*refusal == FileRefusal::TooLarge)
            return std::unexpected(IoError{EFBIG, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
        return std::unexpected(IoError{EINVAL, path.string() + " is not a regular file"});
    }
    return std::unexpected(std::get<IoError>(data.error()));
}

std::expected<void, IoError> make_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    if (errno == ENOENT) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) return std::unexpected(IoError{ENOENT});
        if (auto made = make_folders(parent); !made) return made;
        if (::mkdir(folder.c_str(), 0777) == 0) return {};
    }
    const IoError failure = last_os_error();
    struct stat st {};
    // EEXIST for a folder already there (also one made meanwhile) is no failure.
    if (failure.code == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(failure);
}

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path target = final_destination(path);
    struct stat existing {};
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    // Renaming over a device node or a pipe would put a regular file in its place
    // (as root, over /dev/zero); writing into it is no saving either.
    if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(IoError{EISDIR});
    if (exists && !S_ISREG(existing.st_mode)) {
        return std::unexpected(IoError{EINVAL, target.string() + " is not a regular file"});
    }

    std::filesystem::path temporary;
    Fd fd(create_sibling(target, 0666, temporary));
    if (fd.get() < 0) return std::unexpected(last_os_error());
    const auto abandon = [&] {
        const IoError failure = last_os_error();
        ::unlink(temporary.c_str());
        return std::unexpected(failure);
    };
    if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return abandon();
    if (!write_fd(fd.get(), bytes)) return abandon();
    if (::fsync(fd.get()) != 0) return abandon();
    if (!fd.close()) return abandon();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon();

    // The rename itself reaches the disk with the folder; a failure here leaves a
    // complete file either way, so it is not reported.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace kelvanto
