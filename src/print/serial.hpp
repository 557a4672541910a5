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

// The longest wait for the port to take more bytes, and for written bytes to
// go on leaving the host while a flush waits for them.
inline constexpr std::chrono::milliseconds SERIAL_TIMEOUT{2000};

// How many written bytes the port on `fd` still holds, not yet sent, or the
// errno of a failed query.
using OutputQueue = std::function<std::expected<std::size_t, int>(int fd)>;

// The port's own count of unsent bytes (TIOCOUTQ).
std::expected<std::size_t, int> port_output_queue(int fd);

// An open serial port held exclusively (TIOCEXCL and an advisory lock) until destruction.
class SerialTransport final : public PrinterTransport {
public:
    // `queued` is what flush watches; a test can stand in for a port whose queue stalls.
    explicit SerialTransport(int fd, OutputQueue queued = port_output_queue)
        : fd_(fd), queued_(std::move(queued)) {}
    SerialTransport(SerialTransport&& other) noexcept;
    SerialTransport& operator=(SerialTransport&&) = delete;
    ~SerialTransport() override;

    // Writes every byte; waits at most SERIAL_TIMEOUT for the port to take each
    // further piece. Errors: "Operation timed out", "Broken pipe", "I/O error",
    // "failed to write whole buffer", or the system error text.
    TransportResult write_all(std::span<const std::uint8_t> bytes) override;

    // Waits until every written byte has been transmitted, for as long as the
    // port's output queue keeps going down. Errors: "timeout for retrying flush
    // reached" (nothing left the host for SERIAL_TIMEOUT), "flush failed" (the
    // queue cannot be read, or the drain failed).
    TransportResult flush() override;

private:
    int fd_;
    OutputQueue queued_;
};

// Opens `path` at the first rate of SERIAL_BAUD_RATES that works: 8 data bits,
// no parity, 1 stop bit, no flow control, DTR left as it is. When every rate
// fails: print_error::Open with "{rate} baud: {description}" of the last attempt,
// e.g. "4800 baud: No such file or directory" or
// "4800 baud: Unable to acquire exclusive lock on serial port".
// `queued` goes to the transport.
std::expected<SerialTransport, PrintError> open_serial_port(std::string_view path,
                                                            OutputQueue queued = port_output_queue);

}  // namespace kelvanto
