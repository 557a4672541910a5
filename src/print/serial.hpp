#pragma once
// Serial printers (USB-serial adapters, Bluetooth SPP nodes): opening a port
// with exclusive access and raw 8N1 settings, writing and draining.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "print/printer.hpp"

namespace kelvanto {

// Tried in this order; the first rate at which the port opens is kept.
inline constexpr std::array<unsigned, 6> SERIAL_BAUD_RATES = {115200, 9600, 19200, 38400, 57600, 4800};

// The longest wait for the port to take more bytes.
inline constexpr std::chrono::milliseconds SERIAL_TIMEOUT{2000};

// The longest a flush waits for a sign that the output is leaving. Drivers count
// their queue differently: a UART or a USB-serial adapter by the byte, cdc-acm by
// whole transfers in flight, rfcomm (Bluetooth) as one packet's size until the
// queue is empty. A Bluetooth printer busy printing may hold its whole queue, up
// to 40 packets of about 1 KB, for seconds with the count standing still; this
// lets one that takes 4 KB a second finish.
inline constexpr std::chrono::milliseconds SERIAL_FLUSH_STALL{10000};

// How many written bytes the port on `fd` still holds, not yet sent, by the
// driver's own count, or the errno of a failed query.
using OutputQueue = std::function<std::expected<std::size_t, int>(int fd)>;

// Waits until the port on `fd` has sent everything written to it: 0, or the
// errno of the failure.
using PortDrain = std::function<int(int fd)>;

// The port's own count of unsent bytes (TIOCOUTQ).
std::expected<std::size_t, int> port_output_queue(int fd);

// The port's own drain (tcdrain), retried when interrupted. It has no time
// limit: a driver waits for as long as its device holds the bytes back.
int port_drain(int fd);

// What a flush watches, and how long it waits without a sign of life. A test
// can stand in for drivers that a pseudo-terminal cannot imitate (its queue is
// always empty), and for a port that never drains, with a shorter stall.
struct FlushWatch {
    OutputQueue queued = port_output_queue;
    PortDrain drain = port_drain;
    std::chrono::milliseconds stall = SERIAL_FLUSH_STALL;
};

// An open serial port held exclusively (TIOCEXCL and an advisory lock) until destruction.
class SerialTransport final : public PrinterTransport {
public:
    explicit SerialTransport(int fd, FlushWatch watch = {}) : fd_(fd), watch_(std::move(watch)) {}
    SerialTransport(SerialTransport&& other) noexcept;
    SerialTransport& operator=(SerialTransport&&) = delete;
    ~SerialTransport() override;

    // Writes every byte; waits at most SERIAL_TIMEOUT for the port to take each
    // further piece. Errors: "Operation timed out", "Broken pipe", "I/O error",
    // "failed to write whole buffer", or the system error text. After a failure
    // (here or in flush) the port's unsent output is discarded (TCOFLUSH): where
    // the driver can discard it (UARTs, rfcomm), closing the port then does not
    // wait, up to 30 s, for bytes that are not leaving.
    TransportResult write_all(std::span<const std::uint8_t> bytes) override;

    // Waits until every written byte has been transmitted, for as long as the
    // driver's count of the output queue keeps falling: it fails once the count
    // has gone the stall (SERIAL_FLUSH_STALL) without falling. With the queue
    // empty, or where the driver cannot count it, the port's drain gets the
    // same stall. Errors: "timeout for retrying flush reached", "flush failed"
    // (the drain failed).
    TransportResult flush() override;

private:
    TransportResult write_every_byte(std::span<const std::uint8_t> bytes);
    TransportResult watch_queue();
    TransportResult drain_within(std::chrono::milliseconds limit);
    void discard_output();

    int fd_;
    FlushWatch watch_;
};

// Opens `path` at the first rate of SERIAL_BAUD_RATES that works: 8 data bits,
// no parity, 1 stop bit, no flow control, DTR left as it is. When every rate
// fails: print_error::Open with "{rate} baud: {description}" of the last attempt,
// e.g. "4800 baud: No such file or directory" or
// "4800 baud: Unable to acquire exclusive lock on serial port".
// `watch` goes to the transport.
std::expected<SerialTransport, PrintError> open_serial_port(std::string_view path, FlushWatch watch = {});

}  // namespace kelvanto
