#pragma once
// Enumeration of the system's serial ports: one record per port with its kind.
// Linux reads it from libserialport and sysfs; another system adds its own
// implementation of enumerate_serial_ports behind this interface.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "print/printer.hpp"

namespace kelvanto {

namespace serial_port_kind {
struct Usb {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;  // read, not used for labels
    std::optional<std::string> product;
    bool operator==(const Usb&) const = default;
};
struct Bluetooth {
    bool operator==(const Bluetooth&) const = default;
};
struct Pci {  // any other port with a device behind it
    bool operator==(const Pci&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
}  // namespace serial_port_kind

using SerialPortKind =
    std::variant<serial_port_kind::Usb, serial_port_kind::Bluetooth, serial_port_kind::Pci, serial_port_kind::Unknown>;

struct SerialPortInfo {
    std::string name;  // the device path
    SerialPortKind kind;
    bool operator==(const SerialPortInfo&) const = default;
};

// Every serial port of the system, in the registry's order. On Linux: the ports
// libserialport lists (USB, Bluetooth, native → Pci), then the /dev/rfcomm* nodes
// of /sys/class/tty that it skipped, as Unknown. Error: kind Unknown with the
// library's description.
std::expected<std::vector<SerialPortInfo>, SerialError> enumerate_serial_ports();

}  // namespace kelvanto
