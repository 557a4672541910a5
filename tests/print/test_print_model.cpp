// Printer model texts, key lookup, serial-port retention and labels, sending a job, and the
// USB chunking rules through the bulk-transfer seam.
#include <gtest/gtest.h>

#include <libusb.h>

#include <string>
#include <vector>

#include "print/discovery.hpp"
#include "print/job.hpp"
#include "print/open.hpp"
#include "print/printer.hpp"
#include "print/usb.hpp"

namespace kelvanto {
namespace {

const std::string DASH = "\xE2\x80\x94";  // U+2014

// The key keeps only the vendor and product ids, as four lowercase hex digits each, so it does not
// change when bus or address do; the id adds bus and address in decimal. For {20, 5, 0x28E9,
// 0x0289} that gives key "usb:28e9:0289" and id "usb:20:5:28e9:0289".
TEST(PrinterKey, IsBuiltFromTheTargetAlone) {
    const printer_target::UsbDevice usb{20, 5, 0x28E9, 0x0289};
    EXPECT_EQ(printer_key(usb), "usb:28e9:0289");
    EXPECT_EQ(usb_printer_id(usb), "usb:20:5:28e9:0289");
    // Leading zeros survive: 0x0001 is written "0001", not "1".
    EXPECT_EQ(printer_key(printer_target::UsbDevice{1, 2, 0x0001, 0x00ab}), "usb:0001:00ab");
    // Serial and spooler keys carry the path or printer name unchanged after their prefix.
    EXPECT_EQ(printer_key(printer_target::SerialDevice{"/dev/rfcomm0"}), "serial:/dev/rfcomm0");
    EXPECT_EQ(printer_key(printer_target::Winspool{"Receipt"}), "winspool:Receipt");
    // Two printers of one model: different ids, the same key.
    const printer_target::UsbDevice twin{20, 6, 0x28E9, 0x0289};
    EXPECT_NE(usb_printer_id(usb), usb_printer_id(twin));
    EXPECT_EQ(printer_key(usb), printer_key(twin));
}

TEST(PrintErrorDebug, ShowsEveryCaseWithEscapedTexts) {
    struct Case { PrintError error; std::string shown; };
    const Case cases[] = {
        {print_error::NotFound{}, "NotFound"},
        {print_error::Open{"no USB OUT endpoint found"}, "Open(\"no USB OUT endpoint found\")"},
        {print_error::Open{"a \"q\" \\ b\nc"}, "Open(\"a \\\"q\\\" \\\\ b\\nc\")"},
        {print_error::Write{"Operation timed out"}, "Write(\"Operation timed out\")"},
        {print_error::Write{"tab\there\r\x01"}, "Write(\"tab\\there\\r\\u{1}\")"},
        {print_error::Serial{{SerialErrorKind::Unknown, "IOServiceMatching returned a NULL dictionary."}},
         "Serial(Error { kind: Unknown, description: \"IOServiceMatching returned a NULL dictionary.\" })"},
        {print_error::Serial{{SerialErrorKind::Unknown, "Key \"IOCalloutDevice\"\n"}},
         "Serial(Error { kind: Unknown, description: \"Key \\\"IOCalloutDevice\\\"\\n\" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.shown);
}

// Codes -1 through -12 each have their own text. -13 and every code outside that range, including
// 0 and positive values, share "Other error".
TEST(UsbErrorText, HasAFixedTextPerCode) {
    const std::pair<int, const char*> cases[] = {
        {-1, "Input/Output Error"},
        {-2, "Invalid parameter"},
        {-3, "Access denied (insufficient permissions)"},
        {-4, "No such device (it may have been disconnected)"},
        {-5, "Entity not found"},
        {-6, "Resource busy"},
        {-7, "Operation timed out"},
        {-8, "Overflow"},
        {-9, "Pipe error"},
        {-10, "System call interrupted (perhaps due to signal)"},
        {-11, "Insufficient memory"},
        {-12, "Operation not supported or unimplemented on this platform"},
        {-13, "Other error"},
        {-99, "Other error"},
        {0, "Other error"},
        {3, "Other error"},
    };
    // Streaming the code names the failing case in the gtest message.
    for (const auto& [code, text] : cases) EXPECT_EQ(usb_error_text(code), text) << code;
}

// The id includes bus and address, so two entries with the same vendor and product get different
// ids but one key.
PrinterEntry usb_entry(std::uint8_t bus, std::uint8_t address, std::uint16_t vid, std::uint16_t pid) {
    const printer_target::UsbDevice d{bus, address, vid, pid};
    return {usb_printer_id(d), "P" + DASH + "USB", d};
}

// For serial devices the id is built the same way as the key.
PrinterEntry serial_entry(const std::string& path) {
    return {"serial:" + path, path + " " + DASH + " Bluetooth", printer_target::SerialDevice{path}};
}

// The query is trimmed before matching: the two-byte sequence at the front and the trailing
// newline both go. What remains is compared exactly with each entry's key, and the index of the
// first match is returned.
TEST(FindPrinterByKey, FindsTheFirstEntryWithTheTrimmedKey) {
    const std::vector<PrinterEntry> entries = {
        usb_entry(1, 4, 0x0416, 0x5011), usb_entry(20, 5, 0x28E9, 0x0289), usb_entry(20, 6, 0x28E9, 0x0289),
        serial_entry("/dev/rfcomm0")};
    // Entries 1 and 2 share this key, and index 1 wins because it comes first.
    EXPECT_EQ(find_printer_by_key(entries, " usb:28e9:0289 "), 1u);
    EXPECT_EQ(find_printer_by_key(entries, "\xC2\xA0serial:/dev/rfcomm0\n"), 3u);
    EXPECT_EQ(find_printer_by_key(entries, "manual:/dev/rfcomm0"), std::nullopt);
    EXPECT_EQ(find_printer_by_key(entries, "USB:28E9:0289"), std::nullopt);       // exact text only
    EXPECT_EQ(find_printer_by_key(entries, "usb:20:5:28e9:0289"), std::nullopt);  // ids are not keys
    EXPECT_EQ(find_printer_by_key(entries, entries[0].label), std::nullopt);      // nor labels
    // A query that trims to nothing matches no entry.
    EXPECT_EQ(find_printer_by_key(entries, " \t"), std::nullopt);
    EXPECT_EQ(find_printer_by_key({}, "usb:28e9:0289"), std::nullopt);
}

// The last component after either '/' or '\' must begin with "rfcomm" in any letter case. A
// trailing slash leaves an empty last component, and "rfcom" is one byte short.
TEST(IsRfcommPath, LooksAtTheLastComponentsFirstSixBytes) {
    struct Case { std::string path; bool yes; };
    const Case cases[] = {
        {"/dev/rfcomm0", true},
        {"/dev/RFCOMM7", true},
        {"rfcomm", true},
        {"C:\\dev\\rfcomm1", true},
        {"/dev/rfcom", false},
        {"/dev/tty.rfcomm0", false},
        {"/dev/rfcomm0/", false},
        {"/rfcomm0/ttyS0", false},
        {"", false},
        {"/dev/rfcom\xC3\xA9", false},   // two-byte character at bytes 5 and 6
        {"/dev/rfcomm\xC3\xA9", true},   // ... or right after the prefix
        {"/dev/\xC3\xA9rfcomm", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rfcomm_path(c.path), c.yes) << c.path;
}

// Only USB ports, Bluetooth ports and ports whose path passes is_rfcomm_path become entries, so
// ttyS0, cu.debug-console and rfcom are dropped. A USB label prefers the fifth field, then the
// third, then "USB device", with the fourth ignored, and adds vid:pid in lowercase hex.
TEST(SerialEntries, RetainLabelAndSortEnumeratedPorts) {
    using namespace serial_port_kind;
    const std::vector<SerialPortInfo> ports = {
        {"/dev/ttyUSB1", Usb{0x1A86, 0x7523, std::nullopt, std::string("QinHeng"), std::nullopt}},
        {"/dev/ttyS0", Pci{}},
        {"/dev/cu.debug-console", Pci{}},
        {"/dev/rfcomm0", Unknown{}},
        {"/dev/RFCOMM7", Pci{}},
        {"/dev/rfcom", Unknown{}},
        {"/dev/ttyACM0", Usb{0x0483, 0x5740, std::string("SN42"), std::nullopt, std::nullopt}},
        {"/dev/ttyUSB0", Usb{0x067B, 0x2303, std::string("SN1"), std::nullopt, std::string("Receipt \"80\"")}},
        {"/dev/ttyBT0", Bluetooth{}},
    };
    const auto entries = serial_printer_entries(ports);
    std::vector<std::string> labels;
    for (const auto& e : entries) {
        labels.push_back(e.label);
        // std::get would throw if any entry were not a serial device.
        const auto& path = std::get<printer_target::SerialDevice>(e.target).path;
        EXPECT_EQ(e.id, "serial:" + path);
        // Serial entries use the key as their id.
        EXPECT_EQ(printer_key(e.target), e.id);
    }
    // "/dev/RFCOMM7" comes before "/dev/rfcomm0" because byte 'R' is smaller than 'r'.
    const std::vector<std::string> expected = {
        "/dev/RFCOMM7 " + DASH + " Bluetooth",
        "/dev/rfcomm0 " + DASH + " Bluetooth",
        "/dev/ttyACM0 " + DASH + " SN42 (serial 0483:5740)",
        "/dev/ttyBT0 " + DASH + " Bluetooth",
        "/dev/ttyUSB0 " + DASH + " Receipt \"80\" (serial 067b:2303)",
        "/dev/ttyUSB1 " + DASH + " USB device (serial 1a86:7523)",
    };
    EXPECT_EQ(labels, expected);
}

TEST(SerialEntries, SortIsByteWiseAndKeepsEqualLabels) {
    using namespace serial_port_kind;
    const Usb same{0x0001, 0x0002, std::nullopt, std::nullopt, std::string("X")};
    // "/dev/a" sorts before "/dev/a-b" (a prefix first) and a non-ASCII name after
    // ASCII ones (bytes compare unsigned); ports with equal labels are all kept.
    const std::vector<SerialPortInfo> ports = {
        {"/dev/\xC3\xA9", same}, {"/dev/a-b", same}, {"/dev/z", same}, {"/dev/a", same}, {"/dev/z", Bluetooth{}},
        {"/dev/z", same}};
    auto entries = serial_printer_entries(ports);
    // Three ports share the path "/dev/z" and all of them survive, so six ports give six entries.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].label, "/dev/a " + DASH + " X (serial 0001:0002)");
    EXPECT_EQ(entries[1].label, "/dev/a-b " + DASH + " X (serial 0001:0002)");
    // The Bluetooth label sorts ahead of the USB one because 'B' is smaller than 'X'.
    EXPECT_EQ(entries[2].label, "/dev/z " + DASH + " Bluetooth");
    EXPECT_EQ(entries[3].label, "/dev/z " + DASH + " X (serial 0001:0002)");
    EXPECT_EQ(entries[4].label, entries[3].label);
    // Byte 0xC3 compares above every ASCII byte, so this entry sorts last.
    EXPECT_EQ(entries[5].id, "serial:/dev/\xC3\xA9");
}

// The bulk-transfer seam: each call records the chunk and answers from a script.
struct Transfer {
    // The endpoint, bytes and timeout each transfer was given, kept so tests can check the
    // chunking afterwards.
    std::uint8_t endpoint;
    std::vector<std::uint8_t> data;
    unsigned timeout_ms;
};
struct Answer {
    // The transfer's return code paired with how many bytes it reports as sent.
    int rc;
    int sent;  // -1: everything offered
};

// Scripted answers are consumed in call order. Calls beyond the script succeed and report the
// whole chunk as sent.
struct ScriptedBus {
    std::vector<Answer> answers;
    std::vector<Transfer> seen;
    UsbBulkTransfer fn() {
        // The offered bytes are copied so the test can inspect them after usb_bulk_write has
        // returned.
        return [this](std::uint8_t ep, unsigned char* data, int length, int* transferred, unsigned ms) {
            seen.push_back({ep, std::vector<std::uint8_t>(data, data + length), ms});
            // After the push, seen.size() is the 1-based call number, so call n reads answers[n -
            // 1].
            const Answer a = seen.size() <= answers.size() ? answers[seen.size() - 1] : Answer{0, -1};
            *transferred = a.sent < 0 ? length : a.sent;
            return a.rc;
        };
    }
};

// Value i*7 + i/256 is truncated to a byte, so byte 0 is 0 and byte 256 is 1. Blocks never repeat
// exactly, which lets reordered or shifted chunks show up.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return v;
}

// 1025 bytes split into 512 + 512 + 1.
TEST(UsbBulkWrite, SendsChunksOfAtMost512Bytes) {
    ScriptedBus bus;
    const auto bytes = counting_bytes(1025);
    ASSERT_TRUE(usb_bulk_write(bytes, 0x02, USB_WRITE_TIMEOUT, bus.fn()));
    ASSERT_EQ(bus.seen.size(), 3u);
    EXPECT_EQ(bus.seen[0].data.size(), 512u);
    EXPECT_EQ(bus.seen[1].data.size(), 512u);
    EXPECT_EQ(bus.seen[2].data.size(), 1u);
    std::vector<std::uint8_t> joined;
    for (const auto& t : bus.seen) {
        EXPECT_EQ(t.endpoint, 0x02);
        // USB_WRITE_TIMEOUT is applied to each transfer as 5000 ms.
        EXPECT_EQ(t.timeout_ms, 5000u);
        joined.insert(joined.end(), t.data.begin(), t.data.end());
    }
    EXPECT_EQ(joined, bytes);
}

// Writing zero bytes succeeds without calling the transfer at all.
TEST(UsbBulkWrite, EmptyBufferMakesNoTransfer) {
    ScriptedBus bus;
    EXPECT_TRUE(usb_bulk_write({}, 0x01, USB_WRITE_TIMEOUT, bus.fn()));
    EXPECT_TRUE(bus.seen.empty());
}

// A timeout or interrupt that still moved some bytes counts as progress, not failure. The next
// transfer starts at the first unsent byte and takes up to 512 bytes from there: 600 - 100 = 500
// bytes, sent as one transfer.
TEST(UsbBulkWrite, PartialTimeoutContinuesWithTheUnsentPart) {
    for (const int code : {LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_INTERRUPTED}) {
        ScriptedBus bus{{{code, 100}}, {}};
        const auto bytes = counting_bytes(600);
        ASSERT_TRUE(usb_bulk_write(bytes, 0x01, USB_WRITE_TIMEOUT, bus.fn()));
        ASSERT_EQ(bus.seen.size(), 2u);
        EXPECT_EQ(bus.seen[0].data.size(), 512u);
        // The next transfer starts with the 101st byte of the chunk.
        EXPECT_EQ(bus.seen[1].data, std::vector<std::uint8_t>(bytes.begin() + 100, bytes.end()));
    }
}

// The first call sends its 512 bytes in full, and the second call gives the scripted answer.
// Partial progress rescues only a timeout or an interrupt, so no-device fails even with 300 bytes
// sent. Positive codes map to "Other error" like unknown negative ones.
TEST(UsbBulkWrite, FailuresCarryTheUsbErrorText) {
    struct Case { Answer answer; const char* text; };
    const Case cases[] = {
        {{LIBUSB_ERROR_TIMEOUT, 0}, "Operation timed out"},
        {{LIBUSB_ERROR_INTERRUPTED, 0}, "System call interrupted (perhaps due to signal)"},
        {{LIBUSB_ERROR_PIPE, 0}, "Pipe error"},
        {{LIBUSB_ERROR_NO_DEVICE, 300}, "No such device (it may have been disconnected)"},
        {{LIBUSB_ERROR_OVERFLOW, 0}, "Overflow"},
        {{5, 0}, "Other error"},
        {{-42, 0}, "Other error"},
        {{0, 0}, "failed to write whole buffer"},  // success with nothing sent would repeat forever
    };
    for (const auto& c : cases) {
        ScriptedBus bus{{{0, -1}, c.answer}, {}};
        const auto r = usb_bulk_write(counting_bytes(700), 0x01, USB_WRITE_TIMEOUT, bus.fn());
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.text);
        // Two calls mean the failing transfer is not repeated.
        EXPECT_EQ(bus.seen.size(), 2u) << "nothing is retried: " << c.text;
    }
}

// Bit 7 set in 0x81 marks an IN endpoint. It is rejected before any transfer, with the same text
// as code -2.
TEST(UsbBulkWrite, InEndpointIsRefusedWithoutTransfer) {
    ScriptedBus bus;
    const auto r = usb_bulk_write(counting_bytes(3), 0x81, USB_WRITE_TIMEOUT, bus.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid parameter");
    EXPECT_TRUE(bus.seen.empty());
}

// The test expects the refusal unconditionally, so it is written for builds where spooler printing
// is unavailable.
TEST(OpenPrinterTarget, WinspoolIsRefused) {
    const auto r = open_printer_target(printer_target::Winspool{"Receipt"});
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_string(r.error()), "Open(\"Windows spooler printing is only available on Windows\")");
}

// A printer that records what the job did to it, and fails where told.
class RecordingPrinter final : public PrinterTransport {
public:
    // The printer holds a reference to the log, so the log must outlive it. The destructor's
    // "released" entry shows when send_print_job destroys the transport.
    RecordingPrinter(std::vector<std::string>& log, bool fail_write, bool fail_flush)
        : log_(log), fail_write_(fail_write), fail_flush_(fail_flush) {}
    ~RecordingPrinter() override { log_.push_back("released"); }
    TransportResult write_all(std::span<const std::uint8_t> bytes) override {
        log_.push_back("write " + std::to_string(bytes.size()));
        if (fail_write_) return std::unexpected(TransportError{"Operation timed out"});
        return {};
    }
    TransportResult flush() override {
        log_.push_back("flush");
        if (fail_flush_) return std::unexpected(TransportError{"Input/output error (os error 5)"});
        return {};
    }

private:
    std::vector<std::string>& log_;
    bool fail_write_, fail_flush_;
};

// send_print_job takes ownership and writes all the bytes, then flushes only if the write
// succeeded. It destroys the transport before returning, since "released" is always logged last.
// Write and flush failures both become print_error::Write carrying the transport's text.
TEST(SendPrintJob, FlushesOnlyAfterAWholeWriteAndReleasesBeforeReturning) {
    struct Case {
        bool fail_write, fail_flush;
        std::vector<std::string> log;
        std::optional<PrintError> error;
    };
    const Case cases[] = {
        {false, false, {"write 3", "flush", "released"}, std::nullopt},
        {true, false, {"write 3", "released"}, PrintError{print_error::Write{"Operation timed out"}}},
        {false, true, {"write 3", "flush", "released"}, PrintError{print_error::Write{"Input/output error (os error 5)"}}},
    };
    // Three bytes, so the log reads "write 3".
    const std::vector<std::uint8_t> bytes{0x1B, 0x40, 0x0A};
    for (const auto& c : cases) {
        std::vector<std::string> log;
        const auto sent = send_print_job(std::make_unique<RecordingPrinter>(log, c.fail_write, c.fail_flush), bytes);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(sent.has_value(), !c.error.has_value());
        // Errors are compared only when both sides failed; otherwise sent.error() would be read
        // from a success value.
        if (c.error && !sent) {
            EXPECT_EQ(sent.error(), *c.error);
        }
    }
}

}  // namespace
}  // namespace kelvanto
