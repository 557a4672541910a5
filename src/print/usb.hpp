#pragma once
// USB printer-class devices through libusb: discovery with product names,
// opening (device search, endpoint choice, claim) and bulk OUT writing.
// Every discovery and every open transport uses a libusb context of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "print/printer.hpp"

struct libusb_context;
struct libusb_device_handle;

namespace kelvanto {

inline constexpr std::size_t USB_CHUNK_SIZE = 512;
inline constexpr std::chrono::milliseconds USB_WRITE_TIMEOUT{5000};

// Every attached device with a printer-class interface in any configuration, in
// libusb device-list order, named by its product string or
// "USB printer {vid:04x}:{pid:04x}". Never fails: a libusb failure only narrows
// the list.
std::vector<PrinterEntry> discover_usb_printers();

// One bulk transfer: the libusb return code; `transferred` receives the bytes sent.
using UsbBulkTransfer =
    std::function<int(std::uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned timeout_ms)>;

// Sends `bytes` in transfers of at most USB_CHUNK_SIZE bytes. A timeout or an
// interruption that still sent something continues after the sent part; any
// other failure ends the write with the USB error text of its code.
TransportResult usb_bulk_write(std::span<const std::uint8_t> bytes, std::uint8_t endpoint,
                               std::chrono::milliseconds timeout, const UsbBulkTransfer& transfer);

// A claimed printer interface. Destruction releases the interface, closes the
// handle and ends the transport's own libusb context.
class UsbTransport final : public PrinterTransport {
public:
    UsbTransport(libusb_context* context, libusb_device_handle* handle, std::uint8_t endpoint, int interface_number);
    ~UsbTransport() override;

    TransportResult write_all(std::span<const std::uint8_t> bytes) override;
    TransportResult flush() override;  // nothing to wait for: always succeeds

    std::uint8_t endpoint() const { return endpoint_; }
    int interface_number() const { return interface_number_; }

private:
    std::chrono::milliseconds timeout_ = USB_WRITE_TIMEOUT;
    libusb_context* context_;
    libusb_device_handle* handle_;
    std::uint8_t endpoint_;
    int interface_number_;
};

// Opens the device at `device`'s bus and address with its vid and pid, without a
// new discovery. Errors: NotFound (not attached, or no device list),
// Open with the USB error text (open, configuration, claim refused) or
// "no USB OUT endpoint found".
std::expected<std::unique_ptr<UsbTransport>, PrintError> open_usb_printer(const printer_target::UsbDevice& device);

}  // namespace kelvanto
