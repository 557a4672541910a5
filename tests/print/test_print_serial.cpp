// Serial printers against real pseudo-terminals: the subordinate side stands in
// for the printer's device node, the main side reads what the printer would get.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "print/discovery.hpp"
#include "print/open.hpp"
#include "print/serial.hpp"
#include "support/fd_count.hpp"
#include "support/long_wait.hpp"
#include "support/pty.hpp"

namespace kelvanto {
namespace {

using testing::open_fd_count;

using testing::Pty;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string all_byte_values() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s + "\x1b@\n\r\n";
}

std::string open_error_message(const PrintError& e) {
    const auto* open = std::get_if<print_error::Open>(&e);
    return open != nullptr ? open->message : debug_string(e);
}

TEST(SerialPort, OpensRaw8N1At115200AndDeliversEveryByte) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    auto port = open_serial_port(pty.path);
    ASSERT_TRUE(port) << debug_string(port.error());

    termios t{};
    ASSERT_EQ(::tcgetattr(pty.sub_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));  // the first rate opens, no other is tried
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(pty.sub_fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    const std::string job = all_byte_values();
    ASSERT_TRUE(port->write_all(as_bytes(job)));
    ASSERT_TRUE(port->flush());
    EXPECT_EQ(pty.received(job.size()), job);
    EXPECT_TRUE(port->write_all({}));
}

TEST(SerialPort, ReleaseGivesUpExclusiveAccess) {
    Pty pty;
    const std::size_t fds = open_fd_count();
    {
        auto first = open_serial_port(pty.path);
        ASSERT_TRUE(first);
        EXPECT_EQ(open_fd_count(), fds + 1);
        const auto second = open_serial_port(pty.path);
        ASSERT_FALSE(second);
        EXPECT_EQ(open_error_message(second.error()), "4800 baud: Unable to acquire exclusive lock on serial port");
    }
    EXPECT_EQ(open_fd_count(), fds);
    int exclusive = 1;
    ASSERT_EQ(::ioctl(pty.sub_fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(open_serial_port(pty.path));
}

TEST(SerialPort, PortLockedByAnotherDescriptorFails) {
    Pty pty;
    // TIOCEXCL alone does not stop root, the advisory lock does.
    const int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::size_t fds = open_fd_count();
    const auto port = open_serial_port(pty.path);
    ASSERT_FALSE(port);
    EXPECT_EQ(debug_string(port.error()), "Open(\"4800 baud: Unable to acquire exclusive lock on serial port\")");
    EXPECT_EQ(open_fd_count(), fds);  // every failed attempt closed its descriptor
    int exclusive = 1;
    ASSERT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);  // and cleared the exclusive mode
    ::close(holder);
}

TEST(SerialPort, MissingPathFailsWithTheLastRatesMessage) {
    const std::size_t fds = open_fd_count();
    const auto port = open_serial_port("/dev/kelvanto-no-such-port");
    ASSERT_FALSE(port);
    EXPECT_EQ(debug_string(port.error()), "Open(\"4800 baud: No such file or directory\")");
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(SerialPort, NonTerminalAndNulPathsFail) {
    EXPECT_EQ(open_error_message(open_serial_port("/dev/null").error()),
              "4800 baud: Inappropriate ioctl for device");
    // A NUL byte must not open the path before it.
    const std::string with_nul("/dev/null\0x", 11);
    EXPECT_EQ(open_error_message(open_serial_port(with_nul).error()), "4800 baud: Invalid argument");
}

// The printer's side of a pty in packet mode: every read begins with a status
// byte, which tells (ahead of any data) that the port discarded its output.
void use_packets(const Pty& pty) {
    int on = 1;
    ASSERT_EQ(::ioctl(pty.main_fd, TIOCPKT, &on), 0);
}

struct Packets {
    std::string data;
    bool discarded = false;
};

// One read of at most `most` data bytes from the printer's side, added to `to`;
// false when nothing was there.
bool read_packet(const Pty& pty, std::size_t most, Packets& to) {
    char buf[4097];
    const ssize_t got = ::read(pty.main_fd, buf, std::min(most, sizeof buf - 1) + 1);
    if (got <= 0) return false;
    if (buf[0] == TIOCPKT_DATA) to.data.append(buf + 1, static_cast<std::size_t>(got - 1));
    if (buf[0] & TIOCPKT_FLUSHWRITE) to.discarded = true;
    return true;
}

// Whatever reaches the printer's side within 200 ms.
Packets packets_arriving(const Pty& pty) {
    Packets out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{pty.main_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) read_packet(pty, SIZE_MAX, out);
    }
    return out;
}

TEST(SerialPort, PortThatStopsTakingBytesTimesOutWithinSecondsAndDiscardsItsOutput) {
    Pty pty;  // nobody reads the main side: the port fills up and stays full
    auto port = open_serial_port(pty.path);
    ASSERT_TRUE(port);
    use_packets(pty);  // after the opening, which discards what was queued before it
    const std::string job(4 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    const auto written = port->write_all(as_bytes(job));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Operation timed out");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(30));  // without the bound, it would wait for ever
    // What is still queued is discarded, so that closing the port does not
    // wait for it; what did go out arrived in order.
    const Packets got = packets_arriving(pty);
    EXPECT_TRUE(got.discarded);
    EXPECT_GT(got.data.size(), 0u);
    EXPECT_EQ(got.data, std::string(got.data.size(), 'x'));
}

// How a driver counts its output queue (TIOCOUTQ), from the bytes the printer
// has not taken yet.
enum class QueueCount {
    Bytes,            // a UART, a USB-serial adapter: byte by byte
    FixedUntilEmpty,  // rfcomm: the link's MTU while anything is queued
    Steps,            // cdc-acm: whole transfers in flight, 32 bytes here
};

std::size_t reported(QueueCount count, std::size_t left) {
    switch (count) {
        case QueueCount::Bytes: return left;
        case QueueCount::FixedUntilEmpty: return left == 0 ? 0 : 1011;
        case QueueCount::Steps: return (left + 31) / 32 * 32;
    }
    return left;
}

// A printer on the main side of a pty that takes 8 bytes after each of its
// pauses, then nothing more. What it has not taken is the port's output queue,
// counted as `count` says: a pty's own count is always 0.
class SlowPrinter {
public:
    static constexpr std::size_t STEP = 8;
    using clock = std::chrono::steady_clock;

    SlowPrinter(const Pty& pty, std::size_t job_size, QueueCount count, std::vector<std::chrono::milliseconds> pauses)
        : pty_(pty), job_size_(job_size), count_(count), pauses_(std::move(pauses)) {}

    FlushWatch watch(std::chrono::milliseconds stall) {
        return {.queued = [this](int) -> std::expected<std::size_t, int> {
                    return reported(count_, job_size_ - taken_.load());
                },
                .stall = stall};
    }
    void start() {
        reader_ = std::jthread([this](std::stop_token stop) {
            for (const auto pause : pauses_) {
                if (!sleep_unless_stopped(stop, pause)) break;
                const std::string got = take(std::min(STEP, job_size_ - got_.size()), stop);
                if (got.empty()) break;
                got_ += got;
                // The time goes first: a flush that sees the new count sees it after this.
                takes_.push_back({clock::now(), got_.size()});
                taken_ = got_.size();
            }
        });
    }
    std::size_t taken() const { return taken_; }
    // What it took; only once it has stopped.
    const std::string& stop_and_get() {
        reader_.request_stop();
        if (reader_.joinable()) reader_.join();
        return got_;
    }
    // Whether the port discarded its output; only once it has stopped.
    bool saw_discard() { return discarded_ || packets_arriving(pty_).discarded; }
    // When the count fell, in order; only once it has stopped.
    std::vector<clock::time_point> falls() const {
        std::vector<clock::time_point> out;
        std::size_t before = 0;
        for (const auto& t : takes_) {
            if (reported(count_, job_size_ - t.taken) < reported(count_, job_size_ - before)) out.push_back(t.when);
            before = t.taken;
        }
        return out;
    }

private:
    struct Take {
        clock::time_point when;
        std::size_t taken;  // in all, after this take
    };

    static bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
        const auto end = clock::now() + pause;
        while (clock::now() < end) {
            if (stop.stop_requested()) return false;
            std::this_thread::sleep_for(std::min<clock::duration>(end - clock::now(), std::chrono::milliseconds(10)));
        }
        return !stop.stop_requested();
    }

    // Exactly `n` bytes, unless stopped: reading more would empty the queue at once.
    std::string take(std::size_t n, const std::stop_token& stop) {
        Packets got;
        const auto end = clock::now() + testing::LONG_WAIT;
        while (got.data.size() < n && clock::now() < end && !stop.stop_requested()) {
            pollfd p{pty_.main_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) read_packet(pty_, n - got.data.size(), got);
        }
        if (got.discarded) discarded_ = true;
        return got.data;
    }

    const Pty& pty_;
    std::size_t job_size_;
    QueueCount count_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::atomic<std::size_t> taken_{0};
    std::string got_;
    std::vector<Take> takes_;
    bool discarded_ = false;
    std::jthread reader_;
};

struct FlushCase {
    const char* name;
    QueueCount count;
    std::vector<std::chrono::milliseconds> pauses;  // before each take of 8 bytes, of a job of 48
    bool drains;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class SerialFlush : public ::testing::TestWithParam<FlushCase> {};

// A port that drains is waited for however its driver counts the queue, also
// when the count stands still for longer than the 2 s after which a flush once
// gave up; one that stops draining fails once its count has not fallen for the
// stall (shortened here), and its output is discarded.
TEST_P(SerialFlush, WaitsForAPortThatDrainsAndFailsOneThatDoesNot) {
    using namespace std::chrono_literals;
    const FlushCase& c = GetParam();
    const auto stall = c.drains ? SERIAL_FLUSH_STALL : 300ms;
    Pty pty;
    const std::string job = all_byte_values().substr(200, 48);
    SlowPrinter printer(pty, job.size(), c.count, c.pauses);
    auto port = open_serial_port(pty.path, printer.watch(stall));
    ASSERT_TRUE(port);
    use_packets(pty);
    ASSERT_TRUE(port->write_all(as_bytes(job)));
    printer.start();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto flushed = port->flush();
    const auto end = clock::now();
    // Flush returns only once the queue is empty, or with the error.
    const std::size_t taken_at_return = printer.taken();
    const std::string& got = printer.stop_and_get();
    EXPECT_EQ(got, job.substr(0, got.size()));
    if (c.drains) {
        EXPECT_TRUE(flushed) << flushed.error().message;
        EXPECT_EQ(taken_at_return, job.size());
        EXPECT_EQ(got, job);
        // The count stood still for longer than the 2 s after which a flush once gave up.
        clock::duration longest_still{};
        auto since = start;
        for (const auto fall : printer.falls()) {
            longest_still = std::max(longest_still, fall - since);
            since = std::max(since, fall);
        }
        EXPECT_GT(longest_still, SERIAL_TIMEOUT);
        EXPECT_FALSE(printer.saw_discard());
        return;
    }
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "timeout for retrying flush reached");
    // Not before the count has stood still for the whole stall, and not for
    // ever, which is what a drain without a limit does.
    auto still_since = start;
    for (const auto fall : printer.falls())
        if (fall < end) still_since = std::max(still_since, fall);
    EXPECT_GE(end - still_since, stall);
    EXPECT_LT(end - start, testing::LONG_WAIT);
    EXPECT_TRUE(printer.saw_discard());
}

std::vector<std::chrono::milliseconds> pauses(std::initializer_list<int> ms) {
    std::vector<std::chrono::milliseconds> out;
    for (const int m : ms) out.emplace_back(m);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, SerialFlush,
    ::testing::Values(
        FlushCase{"BytesWithAPauseMidJob", QueueCount::Bytes, pauses({0, 0, 0, 2600, 0, 0}), true},
        FlushCase{"FixedUntilEmptyAfter3500ms", QueueCount::FixedUntilEmpty, pauses({0, 700, 700, 700, 700, 700}), true},
        FlushCase{"StepsOfASteadyDrain", QueueCount::Steps, pauses({0, 600, 600, 600, 600, 600}), true},
        FlushCase{"BytesNeverTaken", QueueCount::Bytes, {}, false},
        FlushCase{"BytesStoppingHalfWay", QueueCount::Bytes, pauses({0, 100, 100}), false},
        FlushCase{"FixedNeverEmptied", QueueCount::FixedUntilEmpty, pauses({0, 100, 100, 100, 100}), false},
        FlushCase{"StepsStoppingHalfWay", QueueCount::Steps, pauses({0, 100, 100}), false}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

// A drain that a test controls: it ends with `result` once released. The flush
// runs it on a descriptor of its own, which is closed once the drain has ended.
struct HeldDrain {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int result = 0;
    int fd = -1;  // the descriptor it was given

    PortDrain drain() {
        return [this](int own) {
            std::unique_lock lock(mutex);
            fd = own;
            changed.notify_all();
            changed.wait_for(lock, testing::LONG_WAIT, [this] { return released; });
            return result;
        };
    }
    // Whether the drain's descriptor is closed in the end.
    bool release_and_see_its_descriptor_closed() {
        int own = -1;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, testing::LONG_WAIT, [this] { return fd != -1; });
            released = true;
            own = fd;
            changed.notify_all();
        }
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (::fcntl(own, F_GETFD) != -1) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST(SerialPort, PortWhoseQueueCannotBeCountedIsDrainedWithinTheStall) {
    using namespace std::chrono_literals;
    const auto uncountable = [](int) -> std::expected<std::size_t, int> { return std::unexpected(ENOTTY); };
    struct Case {
        const char* name;
        bool drain_ends;
        int drain_result;
        const char* error;  // nullptr: the flush succeeds
    };
    const Case cases[] = {
        {"the drain ends", true, 0, nullptr},
        {"the drain fails", true, EIO, "flush failed"},
        {"the drain never ends", false, 0, "timeout for retrying flush reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        HeldDrain held;
        held.result = c.drain_result;
        if (c.drain_ends) held.released = true;
        auto port = open_serial_port(pty.path, {.queued = uncountable, .drain = held.drain(), .stall = 300ms});
        ASSERT_TRUE(port);
        use_packets(pty);
        const std::string job = "receipt";
        ASSERT_TRUE(port->write_all(as_bytes(job)));
        const auto start = std::chrono::steady_clock::now();
        const auto flushed = port->flush();
        const auto end = std::chrono::steady_clock::now();
        EXPECT_TRUE(held.release_and_see_its_descriptor_closed());
        const Packets got = packets_arriving(pty);
        if (c.error == nullptr) {
            EXPECT_TRUE(flushed) << flushed.error().message;
            EXPECT_EQ(got.data, job);
            EXPECT_FALSE(got.discarded);
            continue;
        }
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().message, c.error);
        if (!c.drain_ends) {
            EXPECT_GE(end - start, 300ms);
        }
        EXPECT_TRUE(got.discarded);
    }
}

TEST(SerialPort, RealDrainOfAPortWhoseQueueCannotBeCountedEndsTheFlush) {
    Pty pty;
    const auto uncountable = [](int) -> std::expected<std::size_t, int> { return std::unexpected(ENOTTY); };
    const std::size_t fds = open_fd_count();
    auto port = open_serial_port(pty.path, {.queued = uncountable});
    ASSERT_TRUE(port);
    const std::string job = all_byte_values();
    ASSERT_TRUE(port->write_all(as_bytes(job)));
    EXPECT_TRUE(port->flush());
    EXPECT_EQ(pty.received(job.size()), job);
    EXPECT_EQ(open_fd_count(), fds + 1);  // the drain's own descriptor is closed again
}

TEST(SerialPort, HungUpPortFailsTheWrite) {
    auto pty = std::make_unique<Pty>();
    auto port = open_serial_port(pty->path);
    ASSERT_TRUE(port);
    ::close(pty->main_fd);
    pty->main_fd = -1;
    // A pty still polls writable after its main side closed; the write itself
    // fails, and its error shows as the system's text with the error number.
    const auto written = port->write_all(as_bytes("after hang-up"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Input/output error (os error 5)");
    // Neither its output queue nor its drain works any more.
    const auto flushed = port->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "flush failed");
}

// A discovery result handed to open_printer_spec_with.
struct Listing {
    std::vector<PrinterEntry> entries;
    bool fail = false;
    int calls = 0;
    PrinterDiscovery fn() {
        return [this]() -> std::expected<std::vector<PrinterEntry>, PrintError> {
            ++calls;
            if (fail) return std::unexpected(PrintError{print_error::Serial{{SerialErrorKind::Unknown, "boom"}}});
            return entries;
        };
    }
};

const std::string DASH = " \xE2\x80\x94 ";

PrinterEntry serial_entry(const std::string& path, std::string label = "") {
    if (label.empty()) label = path + DASH + "Bluetooth";
    return {"serial:" + path, std::move(label), printer_target::SerialDevice{path}};
}

PrinterEntry absent_usb_entry() {
    const printer_target::UsbDevice d{250, 99, 0x28E9, 0x0289};
    return {usb_printer_id(d), "POS-80" + DASH + "USB 28e9:0289 (direct)", d};
}

// Writes a marker through the opened printer and tells which pty got it.
int which_pty(OpenedPrinter opened, const std::vector<const Pty*>& ptys) {
    if (!opened) {
        ADD_FAILURE() << debug_string(opened.error());
        return -1;
    }
    const std::string marker = "kelvanto";
    EXPECT_TRUE((*opened)->write_all(as_bytes(marker)));
    opened->reset();
    // The marker is on its way to one of them; the others never get it.
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    std::vector<std::string> got(ptys.size());
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < ptys.size(); ++i) {
            if (got[i].size() < marker.size())
                got[i] += ptys[i]->received(marker.size() - got[i].size(), std::chrono::milliseconds(10));
            if (got[i] == marker) return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(OpenPrinterSpec, BlankTextIsNotFoundWithoutDiscovery) {
    Listing listing;
    for (const char* text : {"", "  \t\n", "\xE3\x80\x80"}) {
        const auto r = open_printer_spec_with(text, listing.fn());
        ASSERT_FALSE(r);
        EXPECT_EQ(debug_string(r.error()), "NotFound");
    }
    EXPECT_EQ(listing.calls, 0);
}

TEST(OpenPrinterSpec, AutoOpensTheFirstEntry) {
    Pty a, b;
    Listing listing{{serial_entry(a.path), serial_entry(b.path)}};
    EXPECT_EQ(which_pty(open_printer_spec_with(" AUTO ", listing.fn()), {&a, &b}), 0);
    // With a USB printer first, "auto" takes it, and its error comes back unchanged.
    listing.entries.insert(listing.entries.begin(), absent_usb_entry());
    const auto r = open_printer_spec_with("auto", listing.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "NotFound");
}

TEST(OpenPrinterSpec, AutoWithoutPrintersFailsAsASerialPath) {
    Listing listing;
    const auto r = open_printer_spec_with(" Auto\n", listing.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "Open(\"could not open serial port 'Auto'\")");
}

TEST(OpenPrinterSpec, MatchesIdKeyOrLabelInListOrder) {
    Pty a, b, c;
    Listing listing{{absent_usb_entry(), serial_entry(a.path), serial_entry(b.path), serial_entry(c.path)}};
    EXPECT_EQ(which_pty(open_printer_spec_with("serial:" + b.path, listing.fn()), {&a, &b, &c}), 1);
    EXPECT_EQ(which_pty(open_printer_spec_with(" " + c.path + DASH + "Bluetooth ", listing.fn()), {&a, &b, &c}), 2);
    // An earlier entry whose label equals a later entry's id wins: entries first, tests second.
    listing.entries[1].label = "serial:" + c.path;
    EXPECT_EQ(which_pty(open_printer_spec_with("serial:" + c.path, listing.fn()), {&a, &b, &c}), 0);
    // The USB key matches the (absent) USB printer: its NotFound is returned, no fallback.
    for (const std::string& text : std::vector<std::string>{"usb:28e9:0289", "usb:250:99:28e9:0289", "POS-80" + DASH + "USB 28e9:0289 (direct)"}) {
        const auto r = open_printer_spec_with(text, listing.fn());
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(debug_string(r.error()), "NotFound") << text;
    }
}

TEST(OpenPrinterSpec, MatchedEntryKeepsItsOwnError) {
    Listing listing{{serial_entry("/dev/kelvanto-gone")}};
    const auto r = open_printer_spec_with("/dev/kelvanto-gone" + DASH + "Bluetooth", listing.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "Open(\"4800 baud: No such file or directory\")");
}

TEST(OpenPrinterSpec, UnmatchedTextIsOpenedAsASerialPath) {
    Pty a, typed;
    Listing listing{{serial_entry(a.path)}};
    EXPECT_EQ(which_pty(open_printer_spec_with(typed.path, listing.fn()), {&a, &typed}), 1);
    EXPECT_EQ(which_pty(open_printer_spec_with("serial:" + typed.path, listing.fn()), {&a, &typed}), 1);
    listing.fail = true;  // a failed discovery is ignored
    EXPECT_EQ(which_pty(open_printer_spec_with(" " + typed.path, listing.fn()), {&a, &typed}), 1);
    listing.fail = false;
    EXPECT_EQ(listing.calls, 3);

    struct Case { std::string text; std::string shown; };
    const Case cases[] = {
        {" serial:/dev/kelvanto-none ", "Open(\"could not open serial port 'serial:/dev/kelvanto-none'\")"},
        {"usb:20:5:28e9:0289", "Open(\"could not open serial port 'usb:20:5:28e9:0289'\")"},
        {"winspool:Receipt", "Open(\"could not open serial port 'winspool:Receipt'\")"},
        {"SERIAL:" + a.path, "Open(\"could not open serial port 'SERIAL:" + a.path + "'\")"},
        {"a \"quoted\"\\path", "Open(\"could not open serial port 'a \\\"quoted\\\"\\\\path'\")"},
    };
    listing.entries.push_back(absent_usb_entry());
    for (const auto& c : cases) {
        const auto r = open_printer_spec_with(c.text, listing.fn());
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(debug_string(r.error()), c.shown);
    }
}

TEST(OpenPrinterTarget, SerialTargetOpensThePort) {
    Pty pty;
    EXPECT_EQ(which_pty(open_printer_target(printer_target::SerialDevice{pty.path}), {&pty}), 0);
    const auto r = open_printer_target(printer_target::SerialDevice{"/dev/kelvanto-gone"});
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "Open(\"4800 baud: No such file or directory\")");
}

TEST(Discovery, ListsNoPseudoTerminalAndNeverFailsOnThisMachine) {
    // Ptys are not serial ports to the enumeration, and whatever this machine
    // has, the result is USB entries first, then serial entries sorted by label.
    Pty pty;
    const auto found = discover_printers();
    ASSERT_TRUE(found) << debug_string(found.error());
    std::vector<std::string> serial_labels;
    for (const auto& e : *found) {
        EXPECT_NE(e.id, "serial:" + pty.path);
        if (std::holds_alternative<printer_target::SerialDevice>(e.target)) serial_labels.push_back(e.label);
        else EXPECT_TRUE(serial_labels.empty()) << "USB after serial: " << e.id;
    }
    EXPECT_TRUE(std::is_sorted(serial_labels.begin(), serial_labels.end()));
}

}  // namespace
}  // namespace kelvanto
