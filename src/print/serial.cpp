#include "print/serial.hpp"

#include "base/io_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kelvanto {

// Opening, writing and draining are plain termios code: the exact open sequence
// and the texts users see are fixed, and no library offers both with a write
// that stays bounded when the port stops taking bytes.

namespace {

std::string errno_text(int err) { return os_error_message(err); }

// The display form of an operating-system error from a failed write.
std::string os_error_text(int err) { return to_string(IoError{err}); }

speed_t speed_constant(unsigned baud) {
    switch (baud) {
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        default: return B115200;
    }
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// One attempt at one rate: the open descriptor or the error's description.
// A failed attempt leaves nothing open.
std::expected<int, std::string> open_at_rate(const std::string& path, unsigned baud) {
    // A path with a NUL byte cannot name a file; never open a truncated path.
    if (path.find('\0') != std::string::npos) return std::unexpected(errno_text(EINVAL));
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const auto fail = [fd](std::string description) -> std::expected<int, std::string> {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return std::unexpected(std::move(description));
    };

    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        return fail(err == EWOULDBLOCK ? std::string("Unable to acquire exclusive lock on serial port")
                                       : errno_text(err));
    }

    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return fail(errno_text(errno));
    ::cfmakeraw(&settings);
    settings.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) return fail(errno_text(errno));
    termios applied{};
    if (::tcgetattr(fd, &applied) != 0) return fail(errno_text(errno));
    if (!same_settings(settings, applied)) return fail("Settings did not apply correctly");

    if (::tcflush(fd, TCIOFLUSH) != 0) return fail(errno_text(errno));
    // The descriptor stays non-blocking: every write is preceded by a bounded
    // wait for room, so a port that stops draining cannot hang a write.
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CRTSCTS | CSIZE | CSTOPB);
    settings.c_cflag |= CS8;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    if (::cfsetspeed(&settings, speed_constant(baud)) != 0) return fail(errno_text(errno));
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) return fail(errno_text(errno));
    return fd;
}

TransportResult transport_error(std::string message) { return std::unexpected(TransportError{std::move(message)}); }

// How often a flush looks at the output queue: small beside the stall, and at
// 9600 baud under twenty characters' time.
constexpr std::chrono::milliseconds QUEUE_POLL_INTERVAL{20};

}  // namespace

std::expected<std::size_t, int> port_output_queue(int fd) {
    int count = 0;
    if (::ioctl(fd, TIOCOUTQ, &count) != 0) return std::unexpected(errno);
    return static_cast<std::size_t>(count < 0 ? 0 : count);
}

int port_drain(int fd) {
    while (::tcdrain(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

SerialTransport::SerialTransport(SerialTransport&& other) noexcept
    : fd_(other.fd_), watch_(std::move(other.watch_)) {
    other.fd_ = -1;
}

SerialTransport::~SerialTransport() {
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the advisory lock
}

TransportResult SerialTransport::write_all(std::span<const std::uint8_t> bytes) {
    auto written = write_every_byte(bytes);
    if (!written) discard_output();
    return written;
}

TransportResult SerialTransport::write_every_byte(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(SERIAL_TIMEOUT.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return transport_error(os_error_text(errno));
        }
        if (ready == 0) return transport_error("Operation timed out");
        if ((p.revents & POLLOUT) == 0) {
            if (p.revents & (POLLHUP | POLLNVAL)) return transport_error("Broken pipe");
            return transport_error("I/O error");
        }
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return transport_error(os_error_text(errno));
        }
        if (n == 0) return transport_error("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

TransportResult SerialTransport::flush() {
    auto flushed = watch_queue();
    if (!flushed) discard_output();
    return flushed;
}

TransportResult SerialTransport::watch_queue() {
    // A drain alone waits without limit: a Bluetooth port whose printer stops
    // granting credit, or an adapter whose device stops taking data, would hold
    // the print (and the window's main thread) for ever. So the flush watches
    // the driver's count of the output queue, takes every fall of it as a sign
    // of life, and gives up once it has not fallen for the stall. Only a fall
    // counts: nothing is written meanwhile, so a count that rises or stays is
    // not draining. The stall is long because some counts fall only in steps,
    // or only once the queue is empty.
    using clock = std::chrono::steady_clock;
    std::optional<std::size_t> lowest;
    auto last_fall = clock::now();
    for (;;) {
        const auto left = watch_.queued(fd_);
        // A driver that cannot count its queue still drains it.
        if (!left || *left == 0) break;
        const auto now = clock::now();
        if (!lowest || *left < *lowest) {
            lowest = *left;
            last_fall = now;
        } else if (now - last_fall >= watch_.stall) {
            return transport_error("timeout for retrying flush reached");
        }
        std::this_thread::sleep_for(QUEUE_POLL_INTERVAL);
    }
    // The count leaves out what is already past the driver's buffer: a UART's
    // FIFO, a USB-serial adapter's own buffer. The drain waits for that too.
    return drain_within(watch_.stall);
}

TransportResult SerialTransport::drain_within(std::chrono::milliseconds limit) {
    // The drain has no limit of its own, so it runs on a thread of its own, with
    // a descriptor of its own, and the flush gives up on it after `limit`. The
    // discard that follows a failed flush ends a drain that waits on a UART or
    // rfcomm; on a driver that cannot discard, the thread ends with the device's
    // wait, and its descriptor holds the port's lock until then.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> error;
    };
    auto outcome = std::make_shared<Outcome>();
    const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return transport_error("flush failed");
    try {
        std::thread([outcome, own, drain = watch_.drain] {
            const int error = drain(own);
            ::close(own);
            const std::lock_guard lock(outcome->mutex);
            outcome->error = error;
            outcome->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        ::close(own);
        return transport_error("flush failed");
    }
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, limit, [&] { return outcome->error.has_value(); }))
        return transport_error("timeout for retrying flush reached");
    if (*outcome->error != 0) return transport_error("flush failed");
    return {};
}

void SerialTransport::discard_output() {
    // A hung-up port refuses this too; there is nothing left to discard then.
    ::tcflush(fd_, TCOFLUSH);
}

std::expected<SerialTransport, PrintError> open_serial_port(std::string_view path, FlushWatch watch) {
    const std::string p(path);
    std::string message;
    for (const unsigned baud : SERIAL_BAUD_RATES) {
        auto fd = open_at_rate(p, baud);
        if (fd) return SerialTransport(*fd, std::move(watch));
        message = std::to_string(baud) + " baud: " + fd.error();
    }
    return std::unexpected(PrintError{print_error::Open{std::move(message)}});
}

}  // namespace kelvanto
