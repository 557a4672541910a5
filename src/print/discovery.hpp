#pragma once
// Printer discovery: the USB printers, then the serial ports that can be printers.
// Every call is a fresh scan; nothing is cached.

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "print/printer.hpp"
#include "print/serial_ports.hpp"

namespace kelvanto {

// USB printers in libusb device-list order, then the serial entries sorted by
// label. Error: print_error::Serial when the serial-port enumeration fails (the
// USB entries found are then dropped).
std::expected<std::vector<PrinterEntry>, PrintError> discover_printers();

// The same with the serial-port enumeration given, so that a caller can supply
// another system's registry walk.
using SerialPortEnumeration = std::function<std::expected<std::vector<SerialPortInfo>, SerialError>()>;
std::expected<std::vector<PrinterEntry>, PrintError> discover_printers_with(const SerialPortEnumeration& enumerate);

// The serial entries for enumerated ports: USB and Bluetooth ports, plus ports of
// other kinds whose name is an rfcomm node; labelled "{name} — {product|serial|USB
// device} (serial {vid:04x}:{pid:04x})" or "{name} — Bluetooth"; stably sorted by
// the labels' bytes.
std::vector<PrinterEntry> serial_printer_entries(const std::vector<SerialPortInfo>& ports);

// Whether the last component of a device path (after the last '/' or '\')
// begins with "rfcomm", ASCII case ignored.
bool is_rfcomm_path(std::string_view path);

}  // namespace kelvanto
