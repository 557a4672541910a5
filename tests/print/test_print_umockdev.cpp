// USB printers and serial ports on emulated devices: umockdev provides the
// sysfs records and device nodes; for USB an ioctl handler here plays the
// device, answering control transfers and capturing bulk OUT transfers; the
// serial-port registry is read by the real libserialport from the emulated
// sysfs. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "print/discovery.hpp"
#include "print/open.hpp"
#include "print/usb.hpp"
#include "render/render.hpp"
#include "support/fd_count.hpp"
#include "support/temp_dir.hpp"
#include "template/document.hpp"

namespace kelvanto {
namespace {

using testing::describe_open_fds;
using testing::open_fd_count;
using testing::settled_fd_count;

// Separator that every expected label puts between the printer's name and its connection
// description, matching what discovery produces.
const std::string DASH = " \xE2\x80\x94 ";

using Bytes = std::vector<std::uint8_t>;

// One endpoint of an alternate setting; descriptors() writes it with the address and attributes
// given here and a fixed maximum packet size of 512.
struct Endpoint {
    std::uint8_t address;
    std::uint8_t attributes = 2;  // bulk
};
// One alternate setting of an interface; entries that share an interface_number count as a single
// interface in the configuration header, because descriptors() counts distinct numbers.
struct AltSetting {
    std::uint8_t interface_number;
    std::uint8_t alternate;
    std::uint8_t interface_class;
    std::vector<Endpoint> endpoints;
};
using Configuration = std::vector<AltSetting>;

// The default printer has one configuration: interface 0, alternate 0, class 7, with endpoints
// 0x01 and 0x81. The tests expect bulk data to go to 0x01.
const Configuration PRINTER_CONFIG = {{0, 0, 7, {{0x01}, {0x81}}}};

// UTF-16LE string descriptor answer for `text` (ASCII only).
Bytes string_answer(const std::string& text) {
    // Example: "POS-80" gives a first byte of 2 + 2 * 6 = 14 and 14 bytes in all. Each character
    // is followed by a zero high byte.
    Bytes b = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

// Everything about one emulated device that a test can vary. plug() turns it into a sysfs record,
// and EmulatedDevice answers the device's ioctls from it. The defaults describe a named printer at
// bus 1, address 5.
struct FakeDevice {
    std::uint8_t bus = 1;
    std::uint8_t address = 5;
    std::uint16_t vid = 0x28E9;
    std::uint16_t pid = 0x0289;
    // Index of the product string in the device descriptor. With 0, discovery sends no string
    // requests and uses the fallback label, as DiscoveryNamesPrintersAndSkipsOtherDevices checks.
    std::uint8_t product_index = 2;
    std::vector<Configuration> configurations = {PRINTER_CONFIG};
    std::optional<Bytes> languages = Bytes{4, 3, 0x09, 0x04};  // none: the request stalls
    std::optional<Bytes> product = string_answer("POS-80");
    std::string kernel_driver;       // answer to the driver query for interface 0
    int stalled_bulk_sends = -1;     // >= 0: the first bulk transfer stalls, and sent this much when cancelled
    int claim_errno = 0;             // refuse claiming with this error
};

// What the emulated device saw.
struct DeviceLog {
    // Each control request's value and index, in arrival order. The low byte of value selects the
    // languages answer when it is 0 and the product answer for any other index.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> string_requests;  // wValue, wIndex
    // Interface numbers given to the driver query, whether it was answered or refused.
    std::vector<unsigned> driver_queries;
    // Interfaces whose kernel driver the code under test asked to disconnect.
    std::vector<int> detached;
    std::vector<unsigned> claimed;
    std::vector<unsigned> released;
    // Every bulk transfer's endpoint and full buffer, in submit order, including a transfer that
    // stalls.
    std::vector<std::pair<std::uint8_t, Bytes>> bulk;
    // How many pending transfers were cancelled.
    int discarded = 0;
};

// Plays one USB device behind a umockdev ioctl handler. Submitted transfers are answered at once
// and queued for reaping, except a stalled bulk transfer, which waits in pending_ until it is
// cancelled. One mutex guards the log and both queues.
class EmulatedDevice {
public:
    explicit EmulatedDevice(FakeDevice fake) : fake_(std::move(fake)) {}

    // Returns a copy taken under the same mutex that handle() holds, so a test reads a consistent
    // snapshot while the device keeps answering.
    DeviceLog log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Signal callback connected in plug(), where `self` is that plug's EmulatedDevice. handle()
    // completes every ioctl it receives; unknown requests fail with ENOTTY.
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<EmulatedDevice*>(self)->handle(client);
        return TRUE;
    }

    // Drops the references that submit() took for transfers that were never reaped or never
    // cancelled.
    ~EmulatedDevice() {
        for (auto* d : reapable_) g_object_unref(d);
        for (auto& [key, d] : pending_) g_object_unref(d);
    }

private:
    // Dispatches on the request code and completes the client once at the end with result and
    // errno. Every failing branch sets -1 together with its error.
    void handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        long result = 0;
        int err = 0;
        if (request == USBDEVFS_GET_CAPABILITIES) {
            // The device reports a capability mask of zero.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(caps->data) = 0;
        } else if (request == USBDEVFS_SUBMITURB) {
            submit(arg);
        } else if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            // Both reap forms answer EAGAIN when nothing is ready, so this handler never blocks a
            // reap.
            if (reapable_.empty()) {
                result = -1;
                err = EAGAIN;
            } else {
                UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                // Hands out the oldest ready transfer first, so transfers are reaped in the order
                // they became ready.
                umockdev_ioctl_data_set_ptr(target, 0, reapable_.front());
                g_object_unref(reapable_.front());
                reapable_.pop_front();
            }
        } else if (request == USBDEVFS_DISCARDURB) {
            // The argument carries the same key that submit() stored, so the cancel finds its
            // stalled transfer. An unknown key fails with EINVAL.
            gulong key = 0;
            std::memcpy(&key, arg->data, sizeof key);
            const auto it = pending_.find(key);
            if (it == pending_.end()) {
                result = -1;
                err = EINVAL;
            } else {
                auto* urb = reinterpret_cast<usbdevfs_urb*>(it->second->data);
                // A cancelled transfer reports as sent the configured amount, capped at its own
                // length, with status -ENOENT. For example, 100 of a 512-byte transfer, after
                // which the writer resends from the 101st byte.
                urb->actual_length = std::min(fake_.stalled_bulk_sends, urb->buffer_length);
                urb->status = -ENOENT;
                reapable_.push_back(it->second);
                pending_.erase(it);
                ++log_.discarded;
            }
        } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
            UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            const unsigned n = *reinterpret_cast<unsigned*>(number->data);
            // Only claiming can be refused. Releasing always succeeds and is logged.
            if (request == USBDEVFS_CLAIMINTERFACE && fake_.claim_errno != 0) {
                result = -1;
                err = fake_.claim_errno;
            } else {
                (request == USBDEVFS_CLAIMINTERFACE ? log_.claimed : log_.released).push_back(n);
            }
        } else if (request == USBDEVFS_GETDRIVER) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* query = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            log_.driver_queries.push_back(query->interface);
            // Only interface 0 has a driver, and only when kernel_driver is set. Every other query
            // fails with ENODATA, which the open path treats as nothing to detach (see
            // NoDriverMeansNoDetach).
            if (query->interface == 0 && !fake_.kernel_driver.empty()) {
                std::snprintf(query->driver, sizeof query->driver, "%s", fake_.kernel_driver.c_str());
            } else {
                result = -1;
                err = ENODATA;
            }
        } else if (request == USBDEVFS_IOCTL) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            auto* call = reinterpret_cast<usbdevfs_ioctl*>(d->data);
            // Among the pass-through ioctls, only the disconnect is accepted, and it is logged as
            // a detach. Any other one fails with ENOTTY.
            if (call->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                log_.detached.push_back(call->ifno);
            } else {
                result = -1;
                err = ENOTTY;
            }
        } else {
            result = -1;
            err = ENOTTY;
        }
        umockdev_ioctl_client_complete(client, result, err);
    }

    // Handles one submitted transfer. Control transfers are answered from the fake's string data,
    // and bulk transfers are logged and completed in full. The transfer then becomes reapable,
    // unless it is the one held stalled.
    void submit(UMockdevIoctlData* arg) {
        // The first bytes of the argument become the key under which a stalled transfer waits;
        // DISCARDURB arrives with the same bytes.
        gulong key = 0;
        std::memcpy(&key, arg->data, sizeof key);
        UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
        // Resolves the buffer the urb points at, buffer_length bytes long. This lets the setup
        // packet or bulk payload be read and an answer be written back to the caller.
        UMockdevIoctlData* b =
            umockdev_ioctl_data_resolve(u, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
        urb = reinterpret_cast<usbdevfs_urb*>(u->data);
        urb->status = 0;
        urb->actual_length = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            const std::uint8_t* setup = b->data;
            // The setup packet holds little-endian value, index and length at offsets 2, 4 and 6.
            // For example, bytes 0x02 0x03 at offset 2 give value 0x0302.
            const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
            const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
            const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
            log_.string_requests.emplace_back(value, index);
            // A low byte of 0 asks for the language list. Every other index gets the product
            // answer, whatever product_index says.
            const std::optional<Bytes>& answer = (value & 0xFF) == 0 ? fake_.languages : fake_.product;
            // Any request that does not have the one accepted form, or whose answer is nullopt,
            // stalls with -EPIPE. The "stalls" cases of ProductNameAnswersDecideTheName rely on
            // this.
            if (setup[0] != 0x80 || setup[1] != 6 || (value >> 8) != 3 || !answer) {
                urb->status = -EPIPE;  // stall
            } else {
                // The answer is written after the 8 setup bytes and cut to the requested length.
                // For example, the 14-byte "POS-80" answer to a 255-byte request sends 14 bytes,
                // but to a 2-byte request only 2.
                const std::size_t n = std::min<std::size_t>(answer->size(), length);
                std::memcpy(b->data + 8, answer->data(), n);
                urb->actual_length = static_cast<int>(n);
            }
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
            log_.bulk.emplace_back(urb->endpoint, Bytes(b->data, b->data + urb->buffer_length));
            // Only the first bulk transfer stalls, and only when stalled_bulk_sends is set.
            // log_.bulk already holds this transfer, hence the check for size 1; later transfers
            // complete normally.
            if (fake_.stalled_bulk_sends >= 0 && log_.bulk.size() == 1) {
                // The pending map holds its own reference until a cancel moves the transfer to
                // reapable_.
                g_object_ref(u);
                pending_[key] = u;  // completes only when cancelled
                return;
            }
            // A bulk transfer that does not stall reports its whole buffer as sent.
            urb->actual_length = urb->buffer_length;
        }
        // Reference kept by reapable_ until the transfer is reaped or the device is destroyed.
        g_object_ref(u);
        reapable_.push_back(u);
    }

    FakeDevice fake_;
    std::mutex mutex_;
    DeviceLog log_;
    // Transfers ready to reap, oldest first.
    std::deque<UMockdevIoctlData*> reapable_;
    // Stalled transfers, keyed by the bytes submit() read from the argument.
    std::map<gulong, UMockdevIoctlData*> pending_;
};

// Lowercase hex, two digits per byte with no separators, as the record's descriptors line takes
// it. For example, {0x28, 0xE9} gives "28e9".
std::string hex_bytes(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Low byte first: 0x28E9 appends 0xE9, then 0x28.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The descriptors file of sysfs: the device descriptor, then every configuration.
Bytes descriptors(const FakeDevice& d) {
    // The device descriptor comes first, with vid, pid and product_index filled in and the number
    // of configurations as its last byte.
    Bytes b = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(b, d.vid);
    put16(b, d.pid);
    put16(b, 0x0100);
    b.push_back(1);
    b.push_back(d.product_index);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(d.configurations.size()));
    // Configurations are numbered from 1 in list order.
    std::uint8_t value = 1;
    for (const Configuration& config : d.configurations) {
        Bytes body;
        std::vector<std::uint8_t> numbers;
        for (const AltSetting& alt : config) {
            // The header counts distinct interface numbers, so alternates of one interface count
            // once. For example, {0,0}, {1,0}, {1,1} give 2.
            if (std::find(numbers.begin(), numbers.end(), alt.interface_number) == numbers.end())
                numbers.push_back(alt.interface_number);
            body.insert(body.end(), {9, 4, alt.interface_number, alt.alternate,
                                     static_cast<std::uint8_t>(alt.endpoints.size()), alt.interface_class, 1, 2, 0});
            for (const Endpoint& ep : alt.endpoints) {
                body.insert(body.end(), {7, 5, ep.address, ep.attributes});
                put16(body, 512);
                body.push_back(0);
            }
        }
        Bytes head = {9, 2};
        // The total length covers the 9-byte header plus every interface and endpoint record. For
        // PRINTER_CONFIG that is one 9-byte interface and two 7-byte endpoints: 9 + 23 = 32.
        put16(head, static_cast<std::uint16_t>(9 + body.size()));
        head.insert(head.end(), {static_cast<std::uint8_t>(numbers.size()), value++, 0, 0x80, 50});
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

// Zero-pads to three digits, so 5 gives "005", the form used in the device node and in BUSNUM and
// DEVNUM.
std::string three_digits(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", n);
    return buf;
}

// Gives each test a fresh umockdev testbed. plug() adds USB devices with their ioctl handlers, and
// TearDown releases them all.
class UsbBus : public ::testing::Test {
protected:
    void SetUp() override {
        // The testbed is created before the check, so TearDown still releases it when the
        // assertion fails.
        testbed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this program under umockdev-wrapper";
    }
    void TearDown() override {
        // Handlers are dropped here, before the fixture destroys devices_, so no handler outlives
        // the EmulatedDevice it was connected to.
        for (auto* h : handlers_) g_object_unref(h);
        if (testbed_ != nullptr) g_object_unref(testbed_);
    }

    // Plugs a device in; the returned object logs what it saw.
    EmulatedDevice& plug(FakeDevice fake) {
        // Example: bus 1, address 5 gives the node bus/usb/001/005 and a syspath ending in
        // usb1/1-5.
        const std::string node = "bus/usb/" + three_digits(fake.bus) + "/" + three_digits(fake.address);
        const std::string syspath = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(fake.bus) + "/" +
                                    std::to_string(fake.bus) + "-" + std::to_string(fake.address);
        // The record uses umockdev's text form: a path line, the node, udev properties, sysfs
        // attributes, and the descriptors file given in hex.
        const std::string record = "P: " + syspath + "\nN: " + node +
                                   "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" + node +
                                   "\nE: BUSNUM=" + three_digits(fake.bus) + "\nE: DEVNUM=" +
                                   three_digits(fake.address) + "\nA: busnum=" + std::to_string(fake.bus) +
                                   "\nA: devnum=" + std::to_string(fake.address) +
                                   "\nA: speed=480\nA: bConfigurationValue=1\nH: descriptors=" +
                                   hex_bytes(descriptors(fake)) + "\n";
        GError* error = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
        // unique_ptr keeps each device at a fixed address while devices_ grows; the handler holds
        // a raw pointer to it.
        devices_.push_back(std::make_unique<EmulatedDevice>(std::move(fake)));
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(EmulatedDevice::on_ioctl), devices_.back().get());
        // Binds the handler to the device node, so ioctls on that /dev path reach this device's
        // handle().
        EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, ("/dev/" + node).c_str(), handler, &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
        handlers_.push_back(handler);
        // Stored in plug order, so unplug(index) names the same device as devices_[index].
        syspaths_.push_back("/sys" + syspath);
        return *devices_.back();
    }

    // Removes only the sysfs record; the EmulatedDevice and its handler stay until TearDown.
    void unplug(std::size_t index) { umockdev_testbed_remove_device(testbed_, syspaths_[index].c_str()); }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::unique_ptr<EmulatedDevice>> devices_;
    std::vector<std::string> syspaths_;
};

// Bytes whose pattern does not repeat every 256: byte 256 is (3328 + 1) mod 256 = 1, while byte 0
// is 0. A chunk sent twice or out of order therefore changes the joined result.
Bytes counting_bytes(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return v;
}

// Plugs a named printer, a class-3 device at address 6, and a printer on bus 2 with product_index
// 0. Discovery must list only the two printers.
TEST_F(UsbBus, DiscoveryNamesPrintersAndSkipsOtherDevices) {
    plug({});
    FakeDevice keyboard;
    keyboard.address = 6;
    keyboard.vid = 0x046D;
    keyboard.pid = 0xC31C;
    keyboard.configurations = {{{0, 0, 3, {{0x81, 3}}}}};
    auto& hid = plug(keyboard);
    FakeDevice nameless;
    nameless.bus = 2;
    nameless.address = 9;
    nameless.product_index = 0;
    auto& unnamed = plug(nameless);

    const std::size_t fds = open_fd_count();
    const auto entries = discover_usb_printers();
    // Discovery must give back every descriptor it opened.
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, PrinterEntry> by_id;
    for (const auto& e : entries) by_id[e.id] = e;
    ASSERT_TRUE(by_id.count("usb:1:5:28e9:0289"));
    ASSERT_TRUE(by_id.count("usb:2:9:28e9:0289"));
    EXPECT_EQ(by_id["usb:1:5:28e9:0289"].label, "POS-80" + DASH + "USB 28e9:0289 (direct)");
    EXPECT_EQ(by_id["usb:1:5:28e9:0289"].target, PrinterTarget(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289}));
    EXPECT_EQ(by_id["usb:2:9:28e9:0289"].label, "USB printer 28e9:0289" + DASH + "USB 28e9:0289 (direct)");
    // Two printers of one model: different ids, one key.
    EXPECT_EQ(printer_key(entries[0].target), printer_key(entries[1].target));

    EXPECT_TRUE(hid.log().string_requests.empty());       // not a printer: never opened
    EXPECT_TRUE(unnamed.log().string_requests.empty());   // iProduct 0: never opened
    const auto asked = devices_[0]->log().string_requests;
    ASSERT_EQ(asked.size(), 2u);
    // The first request reads the language list. The second uses index 2 from product_index and
    // the language 0x0409, built from the {0x09, 0x04} language answer.
    EXPECT_EQ(asked[0], std::make_pair(std::uint16_t{0x0300}, std::uint16_t{0}));
    EXPECT_EQ(asked[1], std::make_pair(std::uint16_t{0x0302}, std::uint16_t{0x0409}));
}

TEST_F(UsbBus, PrinterInterfaceInASecondConfigurationCounts) {
    FakeDevice d;
    // The printer-class setting exists only in the second configuration, as alternate 1 of
    // interface 1, and discovery still finds it.
    d.configurations = {{{0, 0, 0xFF, {{0x02}}}}, {{0, 0, 0xFF, {}}, {1, 0, 3, {}}, {1, 1, 7, {{0x03}}}}};
    plug(d);
    const auto entries = discover_usb_printers();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "usb:1:5:28e9:0289");
}

TEST_F(UsbBus, ProductNameAnswersDecideTheName) {
    struct Case {
        const char* what;
        std::optional<Bytes> languages;
        std::optional<Bytes> product;
        std::string name;
    };
    const std::string fallback = "USB printer 28e9:0289";
    // Every failed or inconsistent answer gives the fallback name, while an empty product string
    // gives an empty name.
    const Case cases[] = {
        {"plain", Bytes{4, 3, 9, 4}, string_answer("TM-T20"), "TM-T20"},
        {"kept as sent", Bytes{4, 3, 9, 4}, string_answer(" P\x01 "), std::string(" P\x01 ")},
        {"empty product", Bytes{4, 3, 9, 4}, Bytes{2, 3}, ""},
        {"non-BMP", Bytes{4, 3, 9, 4}, Bytes{8, 3, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE}, "a\xF0\x9F\x98\x80"},
        {"unpaired surrogate", Bytes{4, 3, 9, 4}, Bytes{6, 3, 'a', 0, 0x3D, 0xD8}, fallback},
        {"lone low surrogate", Bytes{4, 3, 9, 4}, Bytes{4, 3, 0x00, 0xDE}, fallback},
        {"no language", Bytes{2, 3}, string_answer("X"), fallback},
        {"language length mismatch", Bytes{6, 3, 9, 4}, string_answer("X"), fallback},
        {"odd language list", Bytes{3, 3, 9}, string_answer("X"), fallback},
        {"language request stalls", std::nullopt, string_answer("X"), fallback},
        {"product length mismatch", Bytes{4, 3, 9, 4}, Bytes{8, 3, 'a', 0}, fallback},
        {"product stalls", Bytes{4, 3, 9, 4}, std::nullopt, fallback},
    };
    std::uint8_t address = 10;
    std::map<std::string, std::string> expected;
    // Each case is a separate printer at its own address, counting from 10, so one discovery
    // checks them all.
    for (const auto& c : cases) {
        FakeDevice d;
        d.address = address++;
        d.languages = c.languages;
        d.product = c.product;
        plug(d);
        // Ids take the form usb:bus:address:vid:pid, with vid and pid in lowercase hex.
        expected["usb:1:" + std::to_string(d.address) + ":28e9:0289"] = c.name + DASH + "USB 28e9:0289 (direct)";
    }
    const auto entries = discover_usb_printers();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto& e : entries) EXPECT_EQ(e.label, expected[e.id]) << e.id;
}

TEST_F(UsbBus, OpeningClaimsThePrinterInterfaceAndWritesInChunks) {
    auto& dev = plug({});
    const std::size_t fds = open_fd_count();
    {
        auto opened = open_printer_target(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289});
        ASSERT_TRUE(opened) << debug_string(opened.error());
        // 1025 bytes go out as 512 + 512 + 1, all on endpoint 0x01.
        const Bytes job = counting_bytes(1025);
        ASSERT_TRUE((*opened)->write_all(job));
        ASSERT_TRUE((*opened)->flush());
        // An empty write sends no transfer, so the bulk count stays at 3.
        ASSERT_TRUE((*opened)->write_all({}));
        const auto log = dev.log();
        EXPECT_EQ(log.claimed, std::vector<unsigned>{0});
        // The interface stays claimed while the printer is open and is released only when the
        // block ends.
        EXPECT_TRUE(log.released.empty());
        ASSERT_EQ(log.bulk.size(), 3u);
        EXPECT_EQ(log.bulk[0].second.size(), 512u);
        EXPECT_EQ(log.bulk[1].second.size(), 512u);
        EXPECT_EQ(log.bulk[2].second.size(), 1u);
        Bytes joined;
        for (const auto& [ep, data] : log.bulk) {
            EXPECT_EQ(ep, 0x01);
            joined.insert(joined.end(), data.begin(), data.end());
        }
        EXPECT_EQ(joined, job);
    }
    EXPECT_EQ(dev.log().released, std::vector<unsigned>{0});
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
}

TEST_F(UsbBus, EndpointChoiceAndClaimedInterface) {
    struct Case {
        const char* what;
        Configuration config;
        std::uint8_t endpoint;
        unsigned interface_number;
    };
    const Case cases[] = {
        // The printer-class setting's first OUT endpoint wins, whatever its type.
        {"interrupt OUT on the printer setting", {{0, 0, 0xFF, {{0x05}}}, {1, 0, 7, {{0x82}, {0x03, 3}, {0x04}}}}, 0x03, 1},
        // A printer interface numbered 1 is claimed as 1.
        {"printer interface 1", {{0, 0, 3, {{0x81, 3}}}, {1, 0, 7, {{0x06}}}}, 0x06, 1},
        // A later alternate setting of the printer interface.
        {"alternate setting", {{0, 0, 7, {{0x81}}}, {0, 1, 7, {{0x07}}}}, 0x07, 0},
        // No OUT endpoint on the printer setting: the first bulk OUT of any interface.
        {"second pass", {{0, 0, 7, {{0x81}}}, {1, 0, 0xFF, {{0x02, 3}, {0x08}}}}, 0x08, 1},
    };
    // Each case gets its own address from 20 and a kernel driver, so detaching is checked
    // alongside the endpoint choice.
    std::uint8_t address = 20;
    for (const auto& c : cases) {
        FakeDevice d;
        d.address = address++;
        d.configurations = {c.config};
        d.kernel_driver = "usblp";
        auto& dev = plug(d);
        auto opened = open_printer_target(printer_target::UsbDevice{1, d.address, d.vid, d.pid});
        ASSERT_TRUE(opened) << c.what << ": " << debug_string(opened.error());
        ASSERT_TRUE((*opened)->write_all(Bytes{0x1B, 0x40}));
        opened->reset();
        const auto log = dev.log();
        EXPECT_EQ(log.claimed, std::vector<unsigned>{c.interface_number}) << c.what;
        ASSERT_EQ(log.bulk.size(), 1u) << c.what;
        EXPECT_EQ(log.bulk[0].first, c.endpoint) << c.what;
        // The kernel driver is checked and detached on interface 0 only.
        EXPECT_EQ(log.detached, std::vector<int>{0}) << c.what;
        // Even when interface 1 is claimed, the driver query is made only for interface 0.
        for (unsigned q : log.driver_queries) EXPECT_EQ(q, 0u) << c.what;
    }
}

TEST_F(UsbBus, NoDriverMeansNoDetach) {
    // Without kernel_driver, the query fails with ENODATA, so the driver is queried but nothing is
    // detached.
    auto& dev = plug({});
    auto opened = open_printer_target(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289});
    ASSERT_TRUE(opened);
    EXPECT_FALSE(dev.log().driver_queries.empty());
    EXPECT_TRUE(dev.log().detached.empty());
}

TEST_F(UsbBus, DeviceWithoutOutEndpointIsRefused) {
    FakeDevice d;
    // The printer setting has only 0x81, and the other interface has only an interrupt OUT.
    // Neither pass finds an endpoint, so opening fails before any claim.
    d.configurations = {{{0, 0, 7, {{0x81}}}, {1, 0, 0xFF, {{0x02, 3}}}}};
    auto& dev = plug(d);
    const std::size_t fds = open_fd_count();
    const auto opened = open_printer_target(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289});
    ASSERT_FALSE(opened);
    EXPECT_EQ(debug_string(opened.error()), "Open(\"no USB OUT endpoint found\")");
    EXPECT_TRUE(dev.log().claimed.empty());
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
}

TEST_F(UsbBus, RefusedClaimGivesTheUsbErrorText) {
    FakeDevice d;
    // The refused claim's EBUSY comes back as its system text.
    d.claim_errno = EBUSY;
    plug(d);
    const std::size_t fds = open_fd_count();
    const auto opened = open_printer_target(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289});
    ASSERT_FALSE(opened);
    EXPECT_EQ(debug_string(opened.error()), "Open(\"Resource busy\")");
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
}

TEST_F(UsbBus, MissingOrReplacedDeviceIsNotFound) {
    plug({});
    const auto entries = discover_usb_printers();
    ASSERT_EQ(entries.size(), 1u);
    // Each differs from the plugged printer in exactly one of bus, address, product id or vendor
    // id, and each must give NotFound.
    const printer_target::UsbDevice wrong[] = {
        {1, 6, 0x28E9, 0x0289}, {2, 5, 0x28E9, 0x0289}, {1, 5, 0x28E9, 0x0288}, {1, 5, 0x28E8, 0x0289}};
    for (const auto& t : wrong) {
        const auto r = open_printer_target(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(debug_string(r.error()), "NotFound");
    }
    // Unplugged between discovery and opening.
    unplug(0);
    const std::size_t fds = open_fd_count();
    const auto r = open_printer_target(entries[0].target);
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "NotFound");
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
    EXPECT_TRUE(discover_usb_printers().empty());
}

TEST_F(UsbBus, StalledTransferThatSentSomethingContinuesAfterIt) {
    FakeDevice d;
    // The first 512-byte transfer stalls and, once cancelled, reports 100 bytes sent.
    d.stalled_bulk_sends = 100;
    auto& dev = plug(d);
    auto opened = open_printer_target(printer_target::UsbDevice{1, 5, 0x28E9, 0x0289});
    ASSERT_TRUE(opened);
    const Bytes job = counting_bytes(600);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*opened)->write_all(job));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));  // the first transfer waited out its 5 s
    const auto log = dev.log();
    EXPECT_EQ(log.discarded, 1);  // the only transfer that timed out
    // Two transfers: the stalled 512, then the remaining 500 sent in one.
    ASSERT_EQ(log.bulk.size(), 2u);
    EXPECT_EQ(log.bulk[0].second, Bytes(job.begin(), job.begin() + 512));
    EXPECT_EQ(log.bulk[1].second, Bytes(job.begin() + 100, job.end()));  // from the 101st byte on
}

TEST_F(UsbBus, DiscoveryPutsUsbFirstAndFailsWholeOnEnumerationError) {
    plug({});
    FakeDevice second;
    second.address = 7;
    plug(second);
    // Serial ports are injected here instead of enumerated. The Pci port ttyS0 is left out, so the
    // result is both printers followed by rfcomm0 labelled Bluetooth.
    const auto ok = discover_printers_with([] {
        return std::expected<std::vector<SerialPortInfo>, SerialError>(
            std::vector<SerialPortInfo>{{"/dev/rfcomm0", serial_port_kind::Unknown{}},
                                        {"/dev/ttyS0", serial_port_kind::Pci{}}});
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_TRUE(std::holds_alternative<printer_target::UsbDevice>((*ok)[0].target));
    EXPECT_TRUE(std::holds_alternative<printer_target::UsbDevice>((*ok)[1].target));
    EXPECT_EQ((*ok)[2].label, "/dev/rfcomm0" + DASH + "Bluetooth");

    // An enumeration error fails the whole discovery, even though the USB printers were found.
    const auto failed = discover_printers_with([] {
        return std::expected<std::vector<SerialPortInfo>, SerialError>(
            std::unexpected(SerialError{SerialErrorKind::Unknown, "ERROR: -536870206"}));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(debug_string(failed.error()), "Serial(Error { kind: Unknown, description: \"ERROR: -536870206\" })");
}

TEST_F(UsbBus, TypedTextsReachTheRightPrinter) {
    FakeDevice a;
    a.address = 5;
    FakeDevice b;
    b.address = 6;
    plug(a);
    plug(b);
    // USB-only discovery: the serial enumeration returns an empty list each time.
    const PrinterDiscovery discover = [] { return discover_printers_with([] {
        return std::expected<std::vector<SerialPortInfo>, SerialError>(std::vector<SerialPortInfo>{});
    }); };
    const auto entries = discover();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    const auto first_address = std::get<printer_target::UsbDevice>((*entries)[0].target).address;
    const auto second_address = std::get<printer_target::UsbDevice>((*entries)[1].target).address;
    // Address 5 was plugged first, so it maps to devices_[0]; any other address maps to the second
    // device.
    const auto device_at = [&](std::uint8_t address) -> EmulatedDevice& {
        return *devices_[address == 5 ? 0 : 1];
    };
    const auto bulk_count = [&](std::uint8_t address) { return device_at(address).log().bulk.size(); };

    struct Case { std::string text; std::uint8_t address; };
    const Case cases[] = {
        {" AUTO ", first_address},
        {"usb:28e9:0289", first_address},  // a key: the first printer of the model in list order
        {(*entries)[1].id, second_address},
        {"\t" + (*entries)[1].label + "\n", first_address},  // both labels are equal: the first entry wins
    };
    for (const auto& c : cases) {
        // Each case must add exactly one bulk transfer to the device at the expected address.
        const std::size_t before = bulk_count(c.address);
        auto opened = open_printer_spec_with(c.text, discover);
        ASSERT_TRUE(opened) << c.text << ": " << debug_string(opened.error());
        ASSERT_TRUE((*opened)->write_all(Bytes{0x0A}));
        opened->reset();
        EXPECT_EQ(bulk_count(c.address), before + 1) << c.text;
    }
    // A stale id falls through to the serial path, which fails.
    const auto stale = open_printer_spec_with("usb:1:9:28e9:0289", discover);
    ASSERT_FALSE(stale);
    EXPECT_EQ(debug_string(stale.error()), "Open(\"could not open serial port 'usb:1:9:28e9:0289'\")");
    // find_printer_by_key picks the first of the model too.
    EXPECT_EQ(find_printer_by_key(*entries, " usb:28e9:0289 "), 0u);
}


// The system's serial ports as sysfs shows them: a USB-serial adapter, a
// connected Bluetooth RFCOMM port, a board UART, and a bound but unconnected
// /dev/rfcomm0 that lives under devices/virtual.
const char* const SERIAL_PORTS_RECORD =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0\n"
    "N: ttyUSB0\nL: device=../../../ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0\nE: SUBSYSTEM=usb-serial\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: idVendor=1a86\nA: idProduct=7523\nA: busnum=1\nA: devnum=3\nA: product=USB Serial\n"
    "A: manufacturer=QinHeng\nA: serial=A5\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/bluetooth/hci0/hci0:11/tty/rfcomm1\n"
    "N: rfcomm1\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/rfcomm1\n\n"
    "P: /devices/pnp0/00:05/tty/ttyS4\nN: ttyS4\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS4\n\n"
    "P: /devices/virtual/tty/rfcomm0\nN: rfcomm0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/rfcomm0\n\n"
    "P: /devices/virtual/tty/ptmx\nN: ptmx\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ptmx\n";

// Adds the serial-port records on top of UsbBus's testbed, so USB printers can still be plugged
// next to them.
class SerialRegistry : public UsbBus {
protected:
    void SetUp() override {
        UsbBus::SetUp();
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, SERIAL_PORTS_RECORD, &error))
            << (error ? error->message : "");
    }
};

TEST_F(SerialRegistry, LinuxEnumerationReportsKindsAndUnlistedRfcommNodes) {
    auto ports = enumerate_serial_ports();
    ASSERT_TRUE(ports) << debug_string(ports.error());
    std::map<std::string, SerialPortKind> by_name;
    // A port listed twice fails here, before the count is checked.
    for (const auto& p : *ports) EXPECT_TRUE(by_name.emplace(p.name, p.kind).second) << "listed twice: " << p.name;
    // Four of the record's five tty nodes are reported; ptmx is not among them.
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name["/dev/ttyUSB0"],
              SerialPortKind(serial_port_kind::Usb{0x1A86, 0x7523, std::string("A5"), std::string("QinHeng"),
                                                   std::string("USB Serial")}));
    EXPECT_EQ(by_name["/dev/rfcomm1"], SerialPortKind(serial_port_kind::Bluetooth{}));
    EXPECT_EQ(by_name["/dev/ttyS4"], SerialPortKind(serial_port_kind::Pci{}));
    EXPECT_EQ(by_name["/dev/rfcomm0"], SerialPortKind(serial_port_kind::Unknown{}));  // the virtual node
    EXPECT_EQ(ports->back().name, "/dev/rfcomm0");  // added after the library's list
}

// ttyS4, a Pci port, is absent. After the USB printer, the serial entries follow sorted by label.
TEST_F(SerialRegistry, DiscoveryListsUsbPrintersThenSortedSerialPorts) {
    plug({});
    const std::size_t fds = open_fd_count();
    const auto entries = discover_printers();
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
    ASSERT_TRUE(entries) << debug_string(entries.error());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : *entries) got.emplace_back(e.id, e.label);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"usb:1:5:28e9:0289", "POS-80" + DASH + "USB 28e9:0289 (direct)"},
        {"serial:/dev/rfcomm0", "/dev/rfcomm0" + DASH + "Bluetooth"},
        {"serial:/dev/rfcomm1", "/dev/rfcomm1" + DASH + "Bluetooth"},
        {"serial:/dev/ttyUSB0", "/dev/ttyUSB0" + DASH + "USB Serial (serial 1a86:7523)"},
    };
    EXPECT_EQ(got, expected);
}

// ---- The list and print subcommands on emulated printers ----

struct CommandRun {
    // Stays -1 when no temporary file could be made and the command never ran.
    int exit_code = -1;
    std::string out;
};

// Runs a subcommand with standard output sent to a temporary file, and reads it back.
CommandRun run_command_capturing_stdout(const Cli& cli) {
    CommandRun run;
    std::FILE* captured = std::tmpfile();
    if (captured == nullptr) return run;
    // Output still buffered goes to the real standard output before the redirection.
    std::fflush(stdout);
    // Kept so that standard output can be restored once the command returns.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(captured), STDOUT_FILENO);
    run.exit_code = run_cli_command(cli);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The command leaves the file position at the end, so reading starts again from the beginning.
    std::rewind(captured);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, captured)) > 0) run.out.append(buf, n);
    std::fclose(captured);
    return run;
}

// Plugs two USB printers and one connected rfcomm port. The list subcommand must print one line
// per entry, each an id, a tab and a label.
TEST_F(UsbBus, ListSubcommandPrintsUsbPrintersFirstThenTheBluetoothPort) {
    plug({});
    FakeDevice nameless;
    nameless.bus = 2;
    nameless.address = 3;
    nameless.product_index = 0;
    plug(nameless);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        testbed_,
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/bluetooth/hci0/hci0:11/tty/rfcomm1\n"
        "N: rfcomm1\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/rfcomm1\n",
        &error))
        << (error ? error->message : "");

    const CommandRun run = run_command_capturing_stdout(Cli{false, std::nullopt, commands::List{}});
    EXPECT_EQ(run.exit_code, 0);
    std::vector<std::string> lines;
    // Every line must end in a newline; output without a final newline fails the assertion.
    for (std::size_t at = 0; at < run.out.size();) {
        const auto end = run.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << run.out;
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // The two USB printers come in the bus's own order, before any serial port.
    const std::set<std::string> usb(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(usb, (std::set<std::string>{"usb:1:5:28e9:0289\tPOS-80" + DASH + "USB 28e9:0289 (direct)",
                                          "usb:2:3:28e9:0289\tUSB printer 28e9:0289" + DASH +
                                              "USB 28e9:0289 (direct)"}));
    EXPECT_EQ(lines[2], "serial:/dev/rfcomm1\t/dev/rfcomm1" + DASH + "Bluetooth");
}

// Renders the document directly with the same parameter, then prints it through the subcommand
// using a key padded with spaces. The bytes reaching the device must match the direct render
// exactly.
TEST_F(SerialRegistry, PrintSubcommandSendsTheRenderedJobToAUsbPrinterNamedByItsKey) {
    auto& dev = plug({});
    const testing::TempDir dir;
    PosFile doc;
    doc.metadata.page_width_mm = 80.0f;
    // ${Shop} is filled from the Shop=Corner parameter in both the direct render and the
    // subcommand.
    doc.body = "# ${Shop}\n:left: Tea :right: 1.50\n@qr https://shop.test/${Shop} size=5\n@cut\n";
    const auto file = dir.path() / "job.pos";
    dir.write("job.pos", to_compact_json(doc));
    const auto expected = render_document(doc, dir.path(), ParamValues{{"Shop", "Corner"}});
    ASSERT_TRUE(expected);

    const std::size_t fds = open_fd_count();
    const CommandRun run = run_command_capturing_stdout(
        Cli{false, std::nullopt, commands::Print{file.string(), " usb:28e9:0289 ", {"Shop=Corner"}}});
    EXPECT_EQ(run.exit_code, 0);
    // A successful print writes nothing to standard output.
    EXPECT_EQ(run.out, "");
    const auto log = dev.log();
    Bytes joined;
    for (const auto& [ep, data] : log.bulk) joined.insert(joined.end(), data.begin(), data.end());
    EXPECT_EQ(joined, *expected);
    // The printer is released before the command returns.
    EXPECT_EQ(log.claimed, std::vector<unsigned>{0});
    EXPECT_EQ(log.released, std::vector<unsigned>{0});
    EXPECT_EQ(settled_fd_count(fds), fds) << describe_open_fds();
}

}  // namespace
}  // namespace kelvanto
