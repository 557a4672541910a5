#pragma once
// The shared vocabulary of printer access: discovered printers, how to reach
// them, the texts that name them (id and key), the error users see, and the
// open printer that a print job writes to.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvanto {

namespace printer_target {
struct SerialDevice {  // a serial device node as the enumeration reports it
    std::string path;
    bool operator==(const SerialDevice&) const = default;
};
struct UsbDevice {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool operator==(const UsbDevice&) const = default;
};
struct Winspool {  // a spooler queue; never discovered, still known to keys and opening
    std::string name;
    bool operator==(const Winspool&) const = default;
};
}  // namespace printer_target

using PrinterTarget =
    std::variant<printer_target::SerialDevice, printer_target::UsbDevice, printer_target::Winspool>;

// One discovered printer.
struct PrinterEntry {
    std::string id;     // "usb:{bus}:{address}:{vid:04x}:{pid:04x}" or "serial:{path}"
    std::string label;  // the line shown in printer lists
    PrinterTarget target;
    bool operator==(const PrinterEntry&) const = default;
};

// The text that finds the same printer again in a later discovery:
// "serial:{path}", "usb:{vid:04x}:{pid:04x}" or "winspool:{name}".
std::string printer_key(const PrinterTarget& target);

// The id of a USB printer: "usb:{bus}:{address}:{vid:04x}:{pid:04x}".
std::string usb_printer_id(const printer_target::UsbDevice& device);

// The separator inside printer labels: U+2014 with a space on each side.
inline constexpr std::string_view LABEL_DASH = " \xE2\x80\x94 ";

// Four lower-case hex digits with leading zeros.
std::string hex4(std::uint16_t value);

// An error of the serial-port layer. The enumeration only ever reports kind Unknown.
enum class SerialErrorKind { Unknown };

struct SerialError {
    SerialErrorKind kind = SerialErrorKind::Unknown;
    std::string description;
    bool operator==(const SerialError&) const = default;
};

// Error { kind: Unknown, description: "..." }
std::string debug_string(const SerialError& e);

namespace print_error {
struct NotFound {
    bool operator==(const NotFound&) const = default;
};
struct Open {
    std::string message;
    bool operator==(const Open&) const = default;
};
struct Write {
    std::string message;
    bool operator==(const Write&) const = default;
};
struct Serial {
    SerialError error;
    bool operator==(const Serial&) const = default;
};
}  // namespace print_error

using PrintError = std::variant<print_error::NotFound, print_error::Open, print_error::Write, print_error::Serial>;

// The one-line form users see: NotFound, Open("..."), Write("..."), Serial(Error { ... }).
std::string debug_string(const PrintError& e);

// The fixed text for a libusb return code ("Other error" for unknown codes).
std::string usb_error_text(int code);

// Why writing to or flushing a printer failed; `message` is the display text
// that callers put into print_error::Write.
struct TransportError {
    std::string message;
    bool operator==(const TransportError&) const = default;
};

using TransportResult = std::expected<void, TransportError>;

// An open printer, owned by the print job that opened it. Destroying it
// releases the device. Call write_all, then flush only when write_all succeeded.
class PrinterTransport {
public:
    PrinterTransport() = default;
    PrinterTransport(const PrinterTransport&) = delete;
    PrinterTransport& operator=(const PrinterTransport&) = delete;
    virtual ~PrinterTransport() = default;

    // Sends every byte, in order.
    virtual TransportResult write_all(std::span<const std::uint8_t> bytes) = 0;
    // Waits until what was sent has left the host.
    virtual TransportResult flush() = 0;
};

}  // namespace kelvanto
