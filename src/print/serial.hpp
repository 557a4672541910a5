#pragma once
// Serial printers (USB-serial adapters, Bluetooth SPP nodes): opening a port
// with exclusive access and raw 8N1 settings, writing and draining.

#include <array>
#include <chrono>
#include <expected>
#include <string_view>

#include "print/printer.hpp"

namespace kelvanto {

// Tried in this order; the first rate at which the port opens is kept.
inline constexpr std::array<unsigned, 6> SERIAL_BAUD_RATES = {115200, 9600, 19200, 38400, 57600, 4800};

// The longest wait for the port to take more bytes, and the retry window of a drain.
inline constexpr std::chrono::milliseconds SERIAL_TIMEOUT{2000};

// An open serial port held exclusively (TIOCEXCL and an advisory lock) until destruction.
class SerialTransport final : public PrinterTransport {
public:
    explicit SerialTransport(int fd) : fd_(fd) {}
    SerialTransport(SerialTransport&& other) noexcept;
    SerialTransport& operator=(SerialTransport&&) = delete;
    ~SerialTransport() override;

    // Writes every byte; waits at most SERIAL_TIMEOUT for the port to take each
    // further piece. Errors: "Operation timed out", "Broken pipe", "I/O error",
    // "failed to write whole buffer", or the system error text.
    TransportResult write_all(std::span<const std::uint8_t> bytes) override;

    // Waits until every written byte has been transmitted. Errors:
    // "timeout for retrying flush reached" (interrupted for 2 s), "flush failed".
    TransportResult flush() override;

private:
    int fd_;
};

// Opens `path` at the first rate of SERIAL_BAUD_RATES that works: 8 data bits,
// no parity, 1 stop bit, no flow control, DTR left as it is. When every rate
// fails: print_error::Open with "{rate} baud: {description}" of the last attempt,
// e.g. "4800 baud: No such file or directory" or
// "4800 baud: Unable to acquire exclusive lock on serial port".
std::expected<SerialTransport, PrintError> open_serial_port(std::string_view path);

}  // namespace kelvanto
