#pragma once
// The designer window: the document being edited (template text, metadata, file
// path), its undo history, a copy of the settings, the Print dialog, and the little
// view state the window needs. Each frame `update` parses the template again,
// acts on the shortcuts, polls the Print dialog, draws the toolbar with the red
// error lines, the tab bar with the missing-cut warning, the selected tab (the
// editor beside the receipt preview, the Help text, or the Settings) and, while it
// is open, the floating Print window, and sets the window title.
//
// State changes live in functions that need no window (the document commands, the
// shortcuts, the title, the warnings); the drawing functions only draw and call
// them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "template/document.hpp"
#include "ui/config.hpp"
#include "ui/editor_assist.hpp"
#include "ui/preview_view.hpp"
#include "ui/print_dialog.hpp"
#include "ui/undo.hpp"
#include "ui/native_window.hpp"

namespace kelvanto {

enum class AppTab : std::uint8_t { Design = 0, Help = 1, Settings = 2 };

struct DesignerApp final : WindowApp {
    PrintDialog print_dialog;
    std::string body;     // the template being edited
    UndoHistory history;  // whole-text snapshots of `body`
    AppConfig settings;   // read when the document was made; edited by the Settings tab
    PosMetadata metadata;
    std::optional<std::filesystem::path> path;  // none for a new document
    std::optional<std::string> parse_error;     // the template error of `body`, each frame
    std::optional<std::string> status;          // the last Open or Save error
    std::optional<std::string> settings_message;  // the result of "Save settings"
    // Byte index of the editor's caret in `body`; may lie past the end or inside a
    // character after an edit, so every user clamps it first.
    std::size_t cursor = 0;
    float zoom = 1.0f;  // of the preview
    bool dirty = false;
    bool print_dialog_open = false;
    AppTab tab = AppTab::Design;

    // What the window keeps for drawing; a new document keeps it too.
    EditorView editor;
    PreviewResources preview;
    // A file dialog ran in this frame: the input that came meanwhile was the dialog's.
    bool file_dialog_shown = false;

    // A fresh state: the settings read from the file, an empty template with code
    // page CP437 and the settings' default page width, a new Print dialog, an empty
    // undo history, zoom 1, the Design tab.
    static DesignerApp new_document();
    // Replaces every document field by those of new_document (New); the view stays.
    void replace_with_new_document();

    // Asks for a .pos file and opens it; a failure leaves the document as it was and
    // shows "Open failed: {}".
    void open_file();
    // Writes to `path`, asking for a file first when there is none.
    void save_file();
    // Asks for a file (suggesting "document.pos") and writes to it.
    void save_file_as();

    void filter_input(FrameInput& input) override;
    void update(Ui& ui) override;
};

// Puts a loaded document into the designer: its text, metadata and path; not dirty,
// no template or file error, an empty undo history. The caret, zoom, tab, settings
// and Print dialog stay.
void apply_document(DesignerApp& app, std::filesystem::path path, PosFile document);

// Why a document could not be written, in case order.
namespace pos_save_error {
struct Json {  // the document could not become JSON text (the writer never fails today)
    JsonError error;
    bool operator==(const Json&) const = default;
};
struct Io {  // the file could not be written
    IoError error;
    bool operator==(const Io&) const = default;
};
}  // namespace pos_save_error
using PosSaveError = std::variant<pos_save_error::Json, pos_save_error::Io>;

// Json(Error("...", line: 1, column: 1)) or Io(Os { code: 13, kind: PermissionDenied, message: "..." }).
std::string debug_string(const PosSaveError& error);

// Writes the document (version 1, pretty JSON) so that a failure never loses the
// file that was there: through a new file renamed over it, keeping an existing
// file's permissions, writing through a symbolic link; a new file gets read and
// write for everyone less the file-creation mask.
std::expected<void, PosSaveError> save_pos_document(const std::filesystem::path& path, const PosFile& document);

// Writes the designer's document to `path`: then the path is the document's, it is
// no longer dirty and no file error shows; on failure "Save failed: {}" and nothing
// else changes.
void write_pos_file(DesignerApp& app, std::filesystem::path path);

// The keyboard shortcuts of one frame, reading its presses without taking them:
// with the command modifier held (Ctrl here), N new, O open, S save (with or
// without Shift), Z undo, Shift+Z or Shift+Y redo. Nothing while the Print window
// is open.
void apply_shortcuts(DesignerApp& app, const FrameInput& input);

// The undo and redo steps on `body`; a step that changed it makes it dirty.
void undo_step(DesignerApp& app);
void redo_step(DesignerApp& app);

// "Save settings": stores the edited settings, keeping the printer the settings file
// remembers now (a print may have stored one since the designer read it); the
// result shows as "Settings saved." or "Save failed: {}".
void save_settings(DesignerApp& app);

// The window title: "{name} — kelvanto", "* {name} — kelvanto" while dirty. The name
// is the file name of `path` (invalid UTF-8 replaced), else the metadata's title
// (also an empty one), else "Untitled".
std::string window_title(const std::optional<std::filesystem::path>& path, const PosMetadata& metadata, bool dirty);

// True when the template parses and its last block other than feeds is not a cut
// (or it has none): the tab bar then warns "Warning: No @cut directive at end of file."
bool missing_cut_warning(std::string_view body);

// "Page width: {} mm" with the width to the nearest whole number, ties to even.
std::string page_width_label(float page_width_mm);

// The designer window's smallest inner size, and the width its editor keeps at
// least (about 45 columns of the template) however wide the preview is dragged;
// at the smallest size the preview keeps the other 360 points.
inline constexpr int DESIGNER_MIN_WIDTH = 720;
inline constexpr int DESIGNER_MIN_HEIGHT = 420;
inline constexpr float EDITOR_MIN_WIDTH = 360.0f;

// What the page-width fields show and accept: 40 to 120 millimetres.
inline constexpr float MIN_PAGE_WIDTH_MM = 40.0f;
inline constexpr float MAX_PAGE_WIDTH_MM = 120.0f;

// A width outside 40 to 120 becomes the nearer bound, as the page-width fields
// show it; true when it changed (the document is then changed too).
bool keep_page_width_in_range(float& page_width_mm);

// The preview's zoom range, as the preview draws it.
inline constexpr float MIN_ZOOM = 0.25f;
inline constexpr float MAX_ZOOM = 4.0f;

// The row above the designer's preview: "Page width: {} mm", a separator, "Zoom:"
// with a slider on the zoom (0.25 to 4, also for a value typed after Ctrl+click)
// and the button "100%".
void preview_controls_row(DesignerApp& app);

}  // namespace kelvanto
