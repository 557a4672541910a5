#pragma once
// A realistic 40-line cafe receipt used by several benchmarks.

#include <string>

namespace kelvanto::bench {

inline const std::string& receipt_40_lines() {
    static const std::string text =
        "<!-- Daily receipt for the corner cafe -->\n"
        ":center:\n"
        "@image logo.png width=50%\n"
        "# ${StoreName}\n"
        "12 Harbour Street, Portside\n"
        "Tel 0123 456 789\n"
        "@date\n"
        "@time 24h\n"
        ":left:\n"
        "---\n"
        ":left: Order ${OrderNo} :right: Table ${Table}\n"
        "Served by ${Server}\n"
        "---\n"
        "## Items\n"
        ":left: 2x Flat white :right: 7.00\n"
        ":left: 1x Croissant :right: 3.20\n"
        ":left: 1x Banana bread, toasted :right: 4.50\n"
        ":left: 3x Sparkling water :right: 6.60\n"
        "- oat milk\n"
        "- extra shot\n"
        "  - decaf\n"
        "---\n"
        ":left: Subtotal :right: ${Subtotal}\n"
        ":left: VAT 9% :right: ${Vat}\n"
        ":left: # Total :right: ${Total}\n"
        "\n"
        "$[Paid] Paid by card\n"
        "[ ] Receipt emailed\n"
        "Thank you for visiting! Please keep this receipt for your records, "
        "returns are accepted within 14 days.\n"
        "Wi-Fi: CornerCafe / password on the board\n"
        "\n"
        ":center:\n"
        "@barcode EAN13 ${Ean} height=80 show_text=true\n"
        "@qr https://cafe.example/feedback?order=${OrderNo} size=5 ecc=M\n"
        "Scan to leave feedback\n"
        "Loyalty card: ${Card}\n"
        ":left: VAT no. NL001234567B01 :right: #${OrderNo}\n"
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
