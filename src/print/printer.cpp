/*
 * Builds the texts that name printers and their errors: USB ids and target keys, the one-line
 * debug form of print and serial errors, and the libusb return-code messages. hex4 underlies both
 * the USB id and the USB key, so both carry the same zero-padded lower-case vendor and product
 * digits.
 */
#include "print/printer.hpp"

#include <cstdio>

#include "base/debug_format.hpp"

namespace kelvanto {

std::string hex4(std::uint16_t value) {
    // Four hex digits and the terminating NUL fit with room to spare, since a uint16_t never needs
    // more than four digits: 0xffff gives "ffff" and 0x4b8 gives "04b8".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(value));
    return buf;
}

// The id includes bus and address, so it names one plugging of the device. For example, bus 1,
// address 5, vid 0x04b8 and pid 0x0202 give "usb:1:5:04b8:0202". The uint8_t fields are promoted
// and printed as numbers.
std::string usb_printer_id(const printer_target::UsbDevice& d) {
    return "usb:" + std::to_string(d.bus) + ":" + std::to_string(d.address) + ":" + hex4(d.vid) + ":" +
           hex4(d.pid);
}

std::string printer_key(const PrinterTarget& target) {
    struct Visitor {
        std::string operator()(const printer_target::SerialDevice& s) const { return "serial:" + s.path; }
        std::string operator()(const printer_target::UsbDevice& u) const {
            // The key leaves out bus and address, so a later discovery finds the same vendor and
            // product wherever the device is plugged.
            return "usb:" + hex4(u.vid) + ":" + hex4(u.pid);
        }
        std::string operator()(const printer_target::Winspool& w) const { return "winspool:" + w.name; }
    };
    return std::visit(Visitor{}, target);
}

// The trailing return still yields a name for a value outside the enum's listed case.
static const char* serial_kind_name(SerialErrorKind kind) {
    switch (kind) {
        case SerialErrorKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string debug_string(const SerialError& e) {
    return std::string("Error { kind: ") + serial_kind_name(e.kind) + ", description: " + debug_quote(e.description) +
           " }";
}

std::string debug_string(const PrintError& e) {
    struct Visitor {
        std::string operator()(const print_error::NotFound&) const { return "NotFound"; }
        std::string operator()(const print_error::Open& o) const { return debug_case("Open", o.message); }
        std::string operator()(const print_error::Write& w) const { return debug_case("Write", w.message); }
        std::string operator()(const print_error::Serial& s) const {
            return "Serial(" + debug_string(s.error) + ")";
        }
    };
    return std::visit(Visitor{}, e);
}

std::string usb_error_text(int code) {
    switch (code) {
        case -1: return "Input/Output Error";
        case -2: return "Invalid parameter";
        case -3: return "Access denied (insufficient permissions)";
        case -4: return "No such device (it may have been disconnected)";
        case -5: return "Entity not found";
        case -6: return "Resource busy";
        case -7: return "Operation timed out";
        case -8: return "Overflow";
        case -9: return "Pipe error";
        case -10: return "System call interrupted (perhaps due to signal)";
        case -11: return "Insufficient memory";
        case -12: return "Operation not supported or unimplemented on this platform";
        default: return "Other error";
    }
}

}  // namespace kelvanto
