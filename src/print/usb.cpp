/*
 * Finds and drives USB printers through libusb. Discovery keeps every device with a printer-class
 * interface in any configuration. Each one is labelled by its product string, read over control
 * transfers, or else by its ids. Opening finds the target again by vid, pid, bus and address,
 * detaches the kernel driver of interface 0 and picks an OUT endpoint. It then claims that
 * endpoint's interface and hands the context, handle and endpoint to a UsbTransport, which frees
 * them when destroyed. Writes are cut into chunks by usb_bulk_write, with the transfer call passed
 * in.
 */
#include "print/usb.hpp"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace kelvanto {

namespace {

// The USB interface class code for printers.
constexpr std::uint8_t PRINTER_CLASS = 7;
// Each string request waits at most this long, so a silent device delays discovery only by a
// bounded amount.
constexpr unsigned STRING_REQUEST_TIMEOUT_MS = 200;

struct ContextExit {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
using ContextPtr = std::unique_ptr<libusb_context, ContextExit>;

struct HandleClose {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The libusb_init code comes back through `rc` so that callers can report it; on failure the
// pointer is null.
ContextPtr new_context(int& rc) {
    libusb_context* raw = nullptr;
    rc = libusb_init(&raw);
    return ContextPtr(rc == 0 ? raw : nullptr);
}

// Every alternate setting is checked, because the printer class may appear only in a non-default
// one.
bool config_has_printer_interface(const libusb_config_descriptor& config) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& itf = config.interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            if (itf.altsetting[a].bInterfaceClass == PRINTER_CLASS) return true;
    }
    return false;
}

bool is_printer(libusb_device* dev, std::uint8_t configurations) {
    for (std::uint8_t index = 0; index < configurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        // A configuration whose descriptor cannot be read is skipped rather than ending the
        // search.
        if (libusb_get_config_descriptor(dev, index, &raw) != 0) continue;
        const ConfigPtr config(raw);
        if (config_has_printer_interface(*config)) return true;
    }
    return false;
}

// A string descriptor request; the answer's bytes when it is accepted: not
// negative, even, at least 2, and the first byte equal to the length.
std::optional<std::vector<std::uint8_t>> string_descriptor(libusb_device_handle* h, std::uint16_t value,
                                                           std::uint16_t index) {
    std::array<unsigned char, 255> buf{};
    const int n = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value, index,
                                          buf.data(), static_cast<std::uint16_t>(buf.size()),
                                          STRING_REQUEST_TIMEOUT_MS);
    // Example: an answer of 10 bytes whose first byte is 10 is kept. An odd count of 9, or 10
    // bytes headed by 12, are refused. Negative libusb error codes also fail the first test.
    if (n < 2 || n % 2 != 0 || buf[0] != n) return std::nullopt;
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
}

// Strict UTF-16LE: an unpaired surrogate gives nothing.
std::optional<std::string> decode_utf16le(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        // A low surrogate with no high surrogate before it is unpaired.
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const char32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the
            // ++i then skips the consumed low unit.
            utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        utf8::append(out, u);
    }
    return out;
}

std::optional<std::string> read_usb_product_name(libusb_device* dev, std::uint8_t product_index) {
    libusb_device_handle* raw = nullptr;
    if (libusb_open(dev, &raw) != 0 || raw == nullptr) return std::nullopt;
    const HandlePtr handle(raw);
    // String index 0 holds the device's list of language ids; the product string is requested in
    // the first of them.
    const auto languages = string_descriptor(raw, LIBUSB_DT_STRING << 8, 0);
    // An answer of exactly 2 bytes is only the header and has no language id to ask for.
    if (!languages || languages->size() == 2) return std::nullopt;
    const std::uint16_t language = static_cast<std::uint16_t>((*languages)[2] | ((*languages)[3] << 8));
    const auto product =
        string_descriptor(raw, static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | product_index), language);
    if (!product) return std::nullopt;
    // The first two bytes are the length and the descriptor type, so decoding starts after them.
    return decode_utf16le(std::span(*product).subspan(2));
}

void examine_device(libusb_device* dev, std::vector<PrinterEntry>& out) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) return;
    // Devices that are not printers are dropped before any open, so no other device is opened just
    // to read its name.
    if (!is_printer(dev, desc.bNumConfigurations)) return;
    const printer_target::UsbDevice target{libusb_get_bus_number(dev), libusb_get_device_address(dev), desc.idVendor,
                                           desc.idProduct};
    std::optional<std::string> name;
    if (desc.iProduct != 0) name = read_usb_product_name(dev, desc.iProduct);
    // The ids are used when there is no product string, when it cannot be read, or when it is not
    // valid UTF-16, e.g. "USB printer 04b8:0202".
    if (!name) name = "USB printer " + hex4(target.vid) + ":" + hex4(target.pid);
    std::string label = *name;
    label += LABEL_DASH;
    label += "USB " + hex4(target.vid) + ":" + hex4(target.pid) + " (direct)";
    out.push_back(PrinterEntry{usb_printer_id(target), std::move(label), target});
}

struct ChosenEndpoint {
    int interface_number;
    std::uint8_t address;
};

// Bit 7 of an endpoint address gives the direction; when it is clear, data goes from host to
// device.
bool is_out(std::uint8_t address) { return (address & 0x80) == 0; }

// First the first OUT endpoint of a printer-class alternate setting, whatever
// its transfer type; else the first bulk OUT endpoint of any interface.
std::optional<ChosenEndpoint> choose_endpoint(const libusb_config_descriptor& config) {
    const auto find = [&config](auto accept) -> std::optional<ChosenEndpoint> {
        for (int i = 0; i < config.bNumInterfaces; ++i) {
            const libusb_interface& itf = config.interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    if (accept(alt, alt.endpoint[e])) return ChosenEndpoint{alt.bInterfaceNumber, alt.endpoint[e].bEndpointAddress};
            }
        }
        return std::nullopt;
    };
    // The printer-class pass covers the whole configuration first, so a bulk OUT endpoint on an
    // earlier non-printer interface never wins over a printer interface.
    if (auto first = find([](const libusb_interface_descriptor& alt, const libusb_endpoint_descriptor& ep) {
            return alt.bInterfaceClass == PRINTER_CLASS && is_out(ep.bEndpointAddress);
        }))
        return first;
    return find([](const libusb_interface_descriptor&, const libusb_endpoint_descriptor& ep) {
        return (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK && is_out(ep.bEndpointAddress);
    });
}

std::unexpected<PrintError> open_error(std::string message) {
    return std::unexpected(PrintError{print_error::Open{std::move(message)}});
}

TransportResult transport_error(std::string message) { return std::unexpected(TransportError{std::move(message)}); }

}  // namespace

std::vector<PrinterEntry> discover_usb_printers() {
    std::vector<PrinterEntry> out;
    int rc = 0;
    const ContextPtr context = new_context(rc);
    // When libusb cannot start or list devices, discovery returns an empty list rather than an
    // error.
    if (!context) return out;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0) return out;
    for (ssize_t i = 0; i < count; ++i) {
        // Each device holds an extra reference while it is examined. The list is then freed with
        // unref set, which drops the list's own references.
        libusb_device* dev = libusb_ref_device(list[i]);
        examine_device(dev, out);
        libusb_unref_device(dev);
    }
    libusb_free_device_list(list, 1);
    return out;
}

TransportResult usb_bulk_write(std::span<const std::uint8_t> bytes, std::uint8_t endpoint,
                               std::chrono::milliseconds timeout, const UsbBulkTransfer& transfer) {
    // An empty write succeeds without any transfer.
    if (bytes.empty()) return {};
    if (!is_out(endpoint)) return transport_error(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    const auto timeout_ms = static_cast<unsigned>(timeout.count());
    // Each piece is copied into a writable buffer, because the transfer takes a non-const pointer
    // while the input is const.
    std::array<unsigned char, USB_CHUNK_SIZE> chunk{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t length = std::min(USB_CHUNK_SIZE, bytes.size() - done);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), length, chunk.begin());
        int sent = 0;
        const int rc = transfer(endpoint, chunk.data(), static_cast<int>(length), &sent, timeout_ms);
        // The reported count is held to 0..length, so a negative or oversized report can neither
        // move done backwards nor past the end; with length 512, a reported 600 counts as 512.
        const std::size_t accepted = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(sent, 0)), 0, length);
        if (rc == 0) {
            // A transfer that reports success but sent nothing would repeat forever.
            if (accepted == 0) return transport_error("failed to write whole buffer");
            done += accepted;
            continue;
        }
        // A timeout or interrupt that still moved some bytes resumes where it stopped; one that
        // moved none fails with its error text.
        if ((rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) && accepted > 0) {
            done += accepted;
            continue;
        }
        return transport_error(usb_error_text(rc));  // also "Other error" for positive or unknown codes
    }
    return {};
}

UsbTransport::UsbTransport(libusb_context* context, libusb_device_handle* handle, std::uint8_t endpoint,
                           int interface_number)
    : context_(context), handle_(handle), endpoint_(endpoint), interface_number_(interface_number) {}

// Resources are freed in reverse order of acquisition: interface, handle, then the context, which
// must outlive the handle.
UsbTransport::~UsbTransport() {
    // A kernel driver detached while opening stays detached.
    libusb_release_interface(handle_, interface_number_);
    libusb_close(handle_);
    libusb_exit(context_);
}

TransportResult UsbTransport::write_all(std::span<const std::uint8_t> bytes) {
    return usb_bulk_write(bytes, endpoint_, timeout_,
                          [this](std::uint8_t ep, unsigned char* data, int length, int* transferred, unsigned ms) {
                              return libusb_bulk_transfer(handle_, ep, data, length, transferred, ms);
                          });
}

// libusb_bulk_transfer is synchronous, so every byte has been handed over by the time write_all
// returns.
TransportResult UsbTransport::flush() { return {}; }

std::expected<std::unique_ptr<UsbTransport>, PrintError> open_usb_printer(const printer_target::UsbDevice& target) {
    int rc = 0;
    ContextPtr context = new_context(rc);
    if (!context) return open_error(usb_error_text(rc));

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0) return std::unexpected(PrintError{print_error::NotFound{}});
    libusb_device* found = nullptr;
    // The search stops at the first match, and bus and address must match too, so the same model
    // on another port is not taken.
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor == target.vid && desc.idProduct == target.pid &&
            libusb_get_bus_number(list[i]) == target.bus && libusb_get_device_address(list[i]) == target.address)
            found = libusb_ref_device(list[i]);
    }
    // The matched device carries its own reference, so freeing the list does not release it.
    libusb_free_device_list(list, 1);
    if (found == nullptr) return std::unexpected(PrintError{print_error::NotFound{}});

    libusb_device_handle* raw = nullptr;
    rc = libusb_open(found, &raw);
    libusb_unref_device(found);  // an open handle holds its own reference
    if (rc != 0) return open_error(usb_error_text(rc));
    if (raw == nullptr) return open_error(usb_error_text(LIBUSB_ERROR_NO_DEVICE));
    HandlePtr handle(raw);

    // The kernel-driver check always concerns interface 0, whichever is claimed.
    if (libusb_kernel_driver_active(raw, 0) == 1) libusb_detach_kernel_driver(raw, 0);

    libusb_config_descriptor* config_raw = nullptr;
    // Without an active configuration, the descriptor of the first configuration is used.
    if (libusb_get_active_config_descriptor(libusb_get_device(raw), &config_raw) != 0) {
        rc = libusb_get_config_descriptor(libusb_get_device(raw), 0, &config_raw);
        if (rc != 0) return open_error(usb_error_text(rc));
    }
    const ConfigPtr config(config_raw);
    const auto chosen = choose_endpoint(*config);
    if (!chosen) return open_error("no USB OUT endpoint found");

    // The interface is claimed last, so any earlier failure returns with the handle and context
    // freed by their deleters and nothing claimed.
    rc = libusb_claim_interface(raw, chosen->interface_number);
    if (rc != 0) return open_error(usb_error_text(rc));
    // Ownership moves to the transport only after every step has succeeded; release() keeps the
    // deleters from freeing the context and handle here.
    return std::make_unique<UsbTransport>(context.release(), handle.release(), chosen->address,
                                          chosen->interface_number);
}

}  // namespace kelvanto
