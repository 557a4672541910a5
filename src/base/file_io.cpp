#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

}  // namespace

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

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError{EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileRefusal::NotARegularFile);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(FileRefusal::TooLarge);
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // One byte past the bound is enough to know that a growing file is over it
        // (and a bound of SIZE_MAX leaves no byte past it to count).
        const std::size_t left = max_bytes - data.size();
        const ssize_t n = ::read(fd.get(), buf, left < sizeof buf ? left + 1 : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(FileRefusal::TooLarge);
        data.append(buf, static_cast<std::size_t>(n));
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
