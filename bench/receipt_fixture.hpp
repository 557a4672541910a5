#pragma once
// A realistic 40-line cafe receipt used by several benchmarks.

#include <string>

namespace kelvanto::bench {

// Pieces shared by the two receipts below.
inline constexpr const char* kStoreHeader =
    "# ${StoreName}\n"
    "12 Harbour Street, Portside\n"
    "Tel 0123 456 789\n";
inline constexpr const char* kOrderAndItems =
    ":left:\n"
    "---\n"
    ":left: Order ${OrderNo} :right: Table ${Table}\n"
    "Served by ${Server}\n"
    "---\n"
    "## Items\n"
    ":left: 2x Flat white :right: 7.00\n"
    ":left: 1x Croissant :right: 3.20\n"
    ":left: 1x Banana bread, toasted :right: 4.50\n"
    ":left: 3x Sparkling water :right: 6.60\n";
inline constexpr const char* kExtrasAndSubtotal =
    "- oat milk\n"
    "- extra shot\n"
    "  - decaf\n"
    "---\n"
    ":left: Subtotal :right: ${Subtotal}\n"
    ":left: VAT 9% :right: ${Vat}\n";
inline constexpr const char* kPaymentAndThanks =
    ":left: # Total :right: ${Total}\n"
    "\n"
    "$[Paid] Paid by card\n"
    "[ ] Receipt emailed\n"
    "Thank you for visiting! Please keep this receipt for your records,\n"
    "returns are accepted within 14 days with the receipt.\n"
    "Wi-Fi: CornerCafe / password on the board\n"
    "\n"
    ":center:\n";

// A realistic 40-line receipt: headings, rows, a list, parameters, an image, a date,
// a barcode, a QR code and a cut.
inline const std::string& receipt_40_lines() {
    static const std::string text = std::string(
        "<!-- Daily receipt for the corner cafe -->\n"
        ":center:\n"
        "@image logo.png width=50%\n") + kStoreHeader +
        "@date\n"
        "@time 24h\n" + kOrderAndItems + kExtrasAndSubtotal + kPaymentAndThanks +
        "@barcode EAN13 ${Ean} height=80 show_text=true\n"
        "@qr https://cafe.example/feedback?order=${OrderNo} size=5 ecc=M\n"
        "Scan to leave feedback\n"
        "Loyalty card: ${Card}\n"
        ":left: VAT no. NL001234567B01 :right: #${OrderNo}\n"
        "@feed 3\n"
        "@cut\n";
    return text;
}

// A realistic 40-line receipt of text only: headings, rows, a list, parameters;
// no codes and no image.
inline const std::string& text_receipt_40_lines() {
    static const std::string text = std::string(":center:\n") + kStoreHeader + "@time 24h\n" + kOrderAndItems +
        ":left: 1x Soup of the day :right: 5.90\n" + kExtrasAndSubtotal +
        ":left: Tip :right: ${Tip}\n" + kPaymentAndThanks +
        "Follow us @cornercafe\n"
        "Loyalty card: ${Card}\n"
        "Points earned today: ${Points}\n"
        ":left: VAT no. NL001234567B01 :right: #${OrderNo}\n"
        ":left: Opening hours :right: 7-18\n"
        "See you soon!\n"
        "@feed 3\n"
        "@cut\n";
    return text;
}

// The same mix repeated up to `lines` lines.
inline std::string generated_template(std::size_t lines) {
    std::string out;
    std::size_t count = 0;
    const std::string& one = receipt_40_lines();
    while (count < lines) {
        std::size_t start = 0;
        while (start < one.size() && count < lines) {
            const auto end = one.find('\n', start);
            out.append(one, start, end - start + 1);
            start = end + 1;
            ++count;
        }
    }
    return out;
}

}  // namespace kelvanto::bench
