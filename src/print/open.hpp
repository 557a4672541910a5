#pragma once
// Opening a printer from typed text, from a discovered target, and finding a
// stored printer key in a discovered list.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "print/printer.hpp"

namespace kelvanto {

using OpenedPrinter = std::expected<std::unique_ptr<PrinterTransport>, PrintError>;

// Opens the printer named by `text` (trimmed): "auto" (the first discovered
// printer), else the first discovered entry whose id, key or label equals the
// text, else the text (without a "serial:" prefix) as a serial device path.
// Runs a full discovery first. Errors: NotFound for blank text; a matched
// entry's own error; Open with "could not open serial port '{text}'" when the
// serial fallback fails.
OpenedPrinter open_printer_spec(std::string_view text);

// The same with the discovery given.
using PrinterDiscovery = std::function<std::expected<std::vector<PrinterEntry>, PrintError>()>;
OpenedPrinter open_printer_spec_with(std::string_view text, const PrinterDiscovery& discover);

// Opens a target without a new discovery. Errors: those of open_serial_port and
// open_usb_printer; Open with "Windows spooler printing is only available on
// Windows" for a spooler queue.
OpenedPrinter open_printer_target(const PrinterTarget& target);

// The index of the first entry whose printer key equals the trimmed key; none
// for a blank key, a "manual:" key or an empty list.
std::optional<std::size_t> find_printer_by_key(std::span<const PrinterEntry> entries, std::string_view key);

}  // namespace kelvanto
