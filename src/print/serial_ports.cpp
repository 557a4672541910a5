/*
 * Lists the serial ports on Linux. It asks libserialport for its port list and records each port
 * with a kind taken from the library's transport. It then appends the rfcomm nodes under
 * /sys/class/tty that the list lacks. A failed listing becomes a SerialError of kind Unknown,
 * while the rfcomm scan never fails and only adds. Other systems stop at compile time.
 */
#include "print/serial_ports.hpp"

#if defined(__linux__)

#include <libserialport.h>

#include <algorithm>
#include <filesystem>

namespace kelvanto {

namespace {

std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// Only SP_ERR_FAIL carries a message from the library, which is copied and then freed; other codes
// get a fixed description.
SerialError list_error(sp_return code) {
    std::string description;
    if (code == SP_ERR_FAIL) {
        char* message = sp_last_error_message();
        // A null message becomes an empty description instead of a string built from a null
        // pointer.
        description = message != nullptr ? message : "";
        sp_free_error_message(message);
    } else if (code == SP_ERR_MEM) {
        description = "Out of memory";
    } else if (code == SP_ERR_SUPP) {
        description = "Operation not supported";
    } else {
        description = "Serial port enumeration failed";
    }
    return SerialError{SerialErrorKind::Unknown, std::move(description)};
}

SerialPortKind port_kind(sp_port* port) {
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: {
            serial_port_kind::Usb usb;
            int vid = 0;
            int pid = 0;
            // When the library cannot report the ids, vid and pid stay 0.
            if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
                usb.vid = static_cast<std::uint16_t>(vid);
                usb.pid = static_cast<std::uint16_t>(pid);
            }
            usb.serial_number = optional_text(sp_get_port_usb_serial(port));
            usb.manufacturer = optional_text(sp_get_port_usb_manufacturer(port));
            usb.product = optional_text(sp_get_port_usb_product(port));
            return usb;
        }
        case SP_TRANSPORT_BLUETOOTH: return serial_port_kind::Bluetooth{};
        // Native ports count as Pci; any transport not listed falls through to Unknown.
        case SP_TRANSPORT_NATIVE: return serial_port_kind::Pci{};
    }
    return serial_port_kind::Unknown{};
}

// libserialport skips every tty whose sysfs path is virtual, which is where a
// bound but unconnected /dev/rfcommN lives; those nodes are added here.
void add_rfcomm_nodes(std::vector<SerialPortInfo>& ports) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/sys/class/tty", ec);
    if (ec) return;
    // An error while advancing ends the scan and keeps the nodes found so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string node = it->path().filename().string();
        if (!node.starts_with("rfcomm")) continue;
        std::string name = "/dev/" + node;
        // The name is compared against the whole list, so a node that libserialport already
        // reported is not added twice.
        const bool listed =
            std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.name == name; });
        if (!listed) ports.push_back(SerialPortInfo{std::move(name), serial_port_kind::Unknown{}});
    }
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, SerialError> enumerate_serial_ports() {
    sp_port** list = nullptr;
    const sp_return rc = sp_list_ports(&list);
    if (rc != SP_OK) return std::unexpected(list_error(rc));
    std::vector<SerialPortInfo> ports;
    // The list ends with a null pointer, and ports without a name are skipped.
    for (sp_port** p = list; *p != nullptr; ++p) {
        const char* name = sp_get_port_name(*p);
        if (name == nullptr) continue;
        ports.push_back(SerialPortInfo{name, port_kind(*p)});
    }
    // The list is freed before the rfcomm scan, after every name has been copied into a
    // std::string.
    sp_free_port_list(list);
    add_rfcomm_nodes(ports);
    return ports;
}

}  // namespace kelvanto

#else
#error "serial-port enumeration is written for Linux only; add this system's registry walk here"
#endif
