/*
 * Builds the list of printers a user can pick from: the USB layer's printers come first, then
 * entries made from enumerated serial ports, sorted by label. A visitor over each port's kind
 * decides whether the port gets an entry and what its label says; PCI and unknown ports count only
 * when their path names an rfcomm node. The enumeration is passed in as a function, and if it
 * fails the whole discovery fails.
 */
#include "print/discovery.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "print/usb.hpp"

namespace kelvanto {

bool is_rfcomm_path(std::string_view path) {
    // Both separators are searched so Windows and POSIX paths work; with neither, the whole path
    // is the last component, e.g. "/dev/rfcomm0" gives "rfcomm0".
    const std::size_t cut = path.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return ascii_istarts_with(last, "rfcomm");
}

namespace {

std::optional<std::string> serial_label(const SerialPortInfo& port) {
    struct Visitor {
        const std::string& name;
        std::optional<std::string> operator()(const serial_port_kind::Usb& usb) const {
            std::string label = name;
            label += LABEL_DASH;
            // The label prefers the product name, then the serial number, then the fixed "USB
            // device" text.
            label += usb.product ? *usb.product : usb.serial_number ? *usb.serial_number : std::string("USB device");
            label += " (serial " + hex4(usb.vid) + ":" + hex4(usb.pid) + ")";
            return label;
        }
        std::optional<std::string> operator()(const serial_port_kind::Bluetooth&) const { return bluetooth(); }
        std::optional<std::string> operator()(const serial_port_kind::Pci&) const { return other(); }
        std::optional<std::string> operator()(const serial_port_kind::Unknown&) const { return other(); }

        // Returning nullopt drops the port from the list; an rfcomm node is labelled as Bluetooth
        // instead.
        std::optional<std::string> other() const {
            if (!is_rfcomm_path(name)) return std::nullopt;
            return bluetooth();
        }
        std::string bluetooth() const {
            std::string label = name;
            label += LABEL_DASH;
            label += "Bluetooth";
            return label;
        }
    };
    return std::visit(Visitor{port.name}, port.kind);
}

}  // namespace

std::vector<PrinterEntry> serial_printer_entries(const std::vector<SerialPortInfo>& ports) {
    std::vector<PrinterEntry> entries;
    for (const SerialPortInfo& port : ports) {
        auto label = serial_label(port);
        if (!label) continue;
        // The id is "serial:" plus the port name, the form open_serial_fallback strips back to a
        // path.
        entries.push_back(PrinterEntry{"serial:" + port.name, std::move(*label), printer_target::SerialDevice{port.name}});
    }
    // std::string compares bytes as unsigned char, a prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PrinterEntry& a, const PrinterEntry& b) { return a.label < b.label; });
    return entries;
}

std::expected<std::vector<PrinterEntry>, PrintError> discover_printers_with(const SerialPortEnumeration& enumerate) {
    // USB discovery runs first; if the enumeration then fails, these entries are discarded along
    // with it.
    std::vector<PrinterEntry> entries = discover_usb_printers();
    auto ports = enumerate();
    if (!ports) return std::unexpected(PrintError{print_error::Serial{std::move(ports.error())}});
    auto serial = serial_printer_entries(*ports);
    entries.insert(entries.end(), std::make_move_iterator(serial.begin()), std::make_move_iterator(serial.end()));
    return entries;
}

std::expected<std::vector<PrinterEntry>, PrintError> discover_printers() {
    return discover_printers_with(enumerate_serial_ports);
}

}  // namespace kelvanto
