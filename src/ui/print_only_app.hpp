#pragma once
// The print-only window: one document's receipt preview on the left and the Print
// dialog on the right. It prints when "Print" is pressed, or once by itself for a
// link that asks for it as soon as the printer search has ended, and closes after
// a successful print. A document that could not be read shows only the reason and
// a "Close" button. Nothing is kept between runs.
//
// Start-up prepares the whole state, the first printer search included, before the
// window exists: `for_link` and `for_file` are its two ways in.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "template/document.hpp"
#include "ui/preview_view.hpp"
#include "ui/print_dialog.hpp"
#include "ui/native_window.hpp"

namespace kelvanto {

// The title given to a link whose document has none, and the label of a link
// that does not decode.
inline constexpr std::string_view LINK_DOCUMENT_LABEL = "kelvanto://";

class PrintOnlyApp final : public WindowApp {
public:
    // A new state: an empty dialog and document (80 mm paper, code page "CP437"),
    // zoom 1, nothing done.
    PrintOnlyApp();

    // A document link, decoded. On success: the document, `document_label` (its
    // title when it has one, also an empty one, else "kelvanto://"), the dialog
    // opened on the body (its error text, when the template does not parse,
    // becomes `load_error`) and `auto_print` from the link's no-confirm flag. A link
    // that does not decode gives `load_error` "Invalid kelvanto:// URL: {}" and the
    // label "kelvanto://"; no search starts. The preview and the print download the
    // document's images under refuse_local_addresses.
    static PrintOnlyApp for_link(std::string_view link_text);

    // `--print FILE`: the path, then the loaded document with the dialog opened on
    // it, or `load_error` "Could not open file: {}" with the load error's debug form
    // (and no search).
    static PrintOnlyApp for_file(const std::filesystem::path& file);

    // One frame: closes the window once `done` is set; takes in a finished search;
    // sets the title; shows the error view, or runs the automatic print and draws
    // the preview and the dialog, printing when "Print" is pressed.
    void update(Ui& ui) override;

    // The automatic print, at most once: while the search runs, and until the
    // window has been drawn once (so the receipt shows while a slow print blocks
    // the window), it asks for another frame and waits; then it prints, but only to
    // the printer the settings remember (the dialog's `choice_remembered`): any
    // other choice is left to the user's Print, and the dialog's status says so
    // (auto_print_refusal) unless it already shows why the search failed. `done`
    // on success; a failure stays in the dialog's status and is not tried again.
    // Never with a load error.
    void automatic_print(UiContext& context);

    // "Print — {}" with `document_label`, else the last component of `path`, else
    // "Print".
    std::string title() const;

    PrintDialog print_dialog;
    std::string body;
    PosMetadata metadata;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> document_label;
    std::optional<std::string> load_error;
    float zoom = 1.0f;
    bool done = false;  // a print succeeded or "Close" was pressed: the next frame closes
    bool auto_print = false;
    bool auto_print_attempted = false;
    bool painted = false;  // the preview and the dialog have been drawn in a frame
    PreviewResources preview;  // the preview's pictures and textures, frame to frame
};

// Why a link that asks to print by itself did not: "Not printed yet: a link
// prints by itself only to the printer used last, which was not found. Choose a
// printer and press Print.", or "... and none has been used yet. ..." when the
// settings remember no printer.
std::string auto_print_refusal(bool printer_remembered);

// The preview column's width in a central panel `available` points wide:
// 0.55 of it, at most all but 320 points, and at least 280 (which wins when the
// two bounds cross, below 600).
float print_only_preview_width(float available);

// The zoom combo box's choices, in this order, labelled "{}%".
struct ZoomChoice {
    int percent;
    float factor;
};
inline constexpr std::array<ZoomChoice, 6> zoom_choices{{{50, 0.5f},
                                                          {75, 0.75f},
                                                          {100, 1.0f},
                                                          {125, 1.25f},
                                                          {150, 1.5f},
                                                          {200, 2.0f}}};

// The closed combo box's face: the zoom as a whole percentage, "100%".
std::string zoom_label(float zoom);

}  // namespace kelvanto
