/*
 * Turns a printer target, or text a user typed, into an opened transport. open_printer_target
 * dispatches on the target's kind. open_printer_spec_with trims the text, runs discovery, and
 * picks the first entry for "auto" or the first entry whose id, key or label equals the text; when
 * discovery fails or nothing matches, it tries the text as a serial port path. find_printer_by_key
 * gives the index of the entry with a given key.
 */
#include "print/open.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "print/discovery.hpp"
#include "print/serial.hpp"
#include "print/usb.hpp"

namespace kelvanto {

namespace {

bool is_auto(std::string_view text) { return ascii_iequals(text, "auto"); }

OpenedPrinter open_serial_fallback(std::string_view text) {
    constexpr std::string_view prefix = "serial:";
    // "serial:/dev/ttyUSB0" and "/dev/ttyUSB0" both open "/dev/ttyUSB0", but the error message
    // quotes the text as given.
    const std::string_view path = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    auto port = open_serial_port(path);
    if (!port)
        return std::unexpected(PrintError{print_error::Open{"could not open serial port '" + std::string(text) + "'"}});
    return std::make_unique<SerialTransport>(std::move(*port));
}

}  // namespace

OpenedPrinter open_printer_target(const PrinterTarget& target) {
    struct Visitor {
        OpenedPrinter operator()(const printer_target::SerialDevice& s) const {
            auto port = open_serial_port(s.path);
            if (!port) return std::unexpected(std::move(port.error()));
            return std::make_unique<SerialTransport>(std::move(*port));
        }
        OpenedPrinter operator()(const printer_target::UsbDevice& u) const {
            auto transport = open_usb_printer(u);
            if (!transport) return std::unexpected(std::move(transport.error()));
            return std::unique_ptr<PrinterTransport>(std::move(*transport));
        }
        // A spooler target is never opened here; it always yields an Open error.
        OpenedPrinter operator()(const printer_target::Winspool&) const {
            return std::unexpected(
                PrintError{print_error::Open{"Windows spooler printing is only available on Windows"}});
        }
    };
    return std::visit(Visitor{}, target);
}

OpenedPrinter open_printer_spec_with(std::string_view text, const PrinterDiscovery& discover) {
    const std::string_view trimmed = utf8::trim(text);
    // Blank or all-whitespace text is NotFound without running discovery.
    if (trimmed.empty()) return std::unexpected(PrintError{print_error::NotFound{}});
    const auto entries = discover();
    if (entries) {
        if (is_auto(trimmed)) {
            // With no entries, "auto" falls through to the serial fallback, which tries "auto" as
            // a port path.
            if (!entries->empty()) return open_printer_target(entries->front().target);
        } else {
            // Entries are checked in discovery order, so a USB entry wins over a serial entry
            // matching the same text.
            for (const PrinterEntry& entry : *entries) {
                if (trimmed == entry.id || trimmed == printer_key(entry.target) || trimmed == entry.label)
                    return open_printer_target(entry.target);
            }
        }
    }
    // Reached on a discovery error, an empty list for "auto", or no match.
    return open_serial_fallback(trimmed);
}

OpenedPrinter open_printer_spec(std::string_view text) { return open_printer_spec_with(text, discover_printers); }

std::optional<std::size_t> find_printer_by_key(std::span<const PrinterEntry> entries, std::string_view key) {
    const std::string_view trimmed = utf8::trim(key);
    // A "manual:" key never matches an entry; otherwise the first index whose key equals the
    // trimmed text is returned.
    if (trimmed.empty() || trimmed.starts_with("manual:") || entries.empty()) return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (printer_key(entries[i].target) == trimmed) return i;
    return std::nullopt;
}

}  // namespace kelvanto
