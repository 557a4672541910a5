#include "ui/designer_app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <type_traits>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "template/help_text.hpp"
#include "template/parser.hpp"
#include "ui/file_dialog.hpp"
#include "ui/help_view.hpp"

namespace kelvanto {

// ---- The document and its commands ----

DesignerApp DesignerApp::new_document() {
    DesignerApp app;
    app.settings = load_config();
    app.metadata = PosMetadata{.title = std::nullopt,
                               .page_width_mm = app.settings.default_page_width_mm,
                               .chars_per_line = std::nullopt,
                               .codepage = "CP437"};
    app.history.limit = UNDO_LIMIT;
    app.preview.cache.set_wake(wake_window);
    return app;
}

void DesignerApp::replace_with_new_document() {
    // The editor's view and the preview's textures belong to the window: the
    // editor must still see that its text was replaced.
    EditorView kept_editor = std::move(editor);
    PreviewResources kept_preview = std::move(preview);
    const bool dialog_shown = file_dialog_shown;
    *this = new_document();
    editor = std::move(kept_editor);
    preview = std::move(kept_preview);
    file_dialog_shown = dialog_shown;
}

void apply_document(DesignerApp& app, std::filesystem::path path, PosFile document) {
    app.body = std::move(document.body);
    app.metadata = std::move(document.metadata);
    app.path = std::move(path);
    app.dirty = false;
    app.parse_error.reset();
    app.status.reset();
    app.history = UndoHistory{};
    app.history.limit = UNDO_LIMIT;
}

std::string debug_string(const PosSaveError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, pos_save_error::Json>) {
                return "Json(" + debug_string(e.error) + ")";
            } else {
                return "Io(" + debug_string(e.error) + ")";
            }
        },
        error);
}

std::expected<void, PosSaveError> save_pos_document(const std::filesystem::path& path, const PosFile& document) {
    // Written through a new file renamed over the old one: writing in place would
    // leave a half-written template behind after a crash or on a full disk.
    if (auto written = replace_file(path, to_pretty_json(document)); !written) {
        return std::unexpected(PosSaveError{pos_save_error::Io{written.error()}});
    }
    return {};
}

void write_pos_file(DesignerApp& app, std::filesystem::path path) {
    const PosFile document{.version = 1, .metadata = app.metadata, .body = app.body};
    if (auto saved = save_pos_document(path, document); !saved) {
        app.status = "Save failed: " + debug_string(saved.error());
        return;
    }
    app.path = std::move(path);
    app.dirty = false;
    app.status.reset();
}

namespace {

// The path the user chose; none when cancelled, and then also when no dialog
// could be shown, which `status` then tells with `failure` in front.
std::optional<std::filesystem::path> ask_for_file(DesignerApp& app, FileDialogKind kind, std::string_view failure) {
    app.file_dialog_shown = true;
    auto chosen = show_file_dialog(kind);
    if (!chosen) {
        app.status = std::string(failure) + to_string(chosen.error());
        return std::nullopt;
    }
    return std::move(*chosen);
}

}  // namespace

void DesignerApp::open_file() {
    auto chosen = ask_for_file(*this, FileDialogKind::Open, "Open failed: ");
    if (!chosen) return;
    auto document = load_pos_file(*chosen);
    if (!document) {
        status = "Open failed: " + debug_string(document.error());
        return;
    }
    apply_document(*this, std::move(*chosen), std::move(*document));
}

void DesignerApp::save_file() {
    if (path) {
        write_pos_file(*this, *path);
        return;
    }
    save_file_as();
}

void DesignerApp::save_file_as() {
    if (auto chosen = ask_for_file(*this, FileDialogKind::Save, "Save failed: ")) write_pos_file(*this, std::move(*chosen));
}

void undo_step(DesignerApp& app) {
    if (undo_step(app.history, app.body)) app.dirty = true;
}

void redo_step(DesignerApp& app) {
    if (redo_step(app.history, app.body)) app.dirty = true;
}

void apply_shortcuts(DesignerApp& app, const FrameInput& input) {
    if (app.print_dialog_open) return;
    const Modifiers& held = input.modifiers();
    if (!held.command()) return;
    if (input.pressed(Key::N)) app.replace_with_new_document();
    if (input.pressed(Key::O)) app.open_file();
    if (input.pressed(Key::S)) app.save_file();
    if (input.pressed(Key::Z) && !held.shift) undo_step(app);
    if (held.shift && (input.pressed(Key::Z) || input.pressed(Key::Y))) redo_step(app);
}

void save_settings(DesignerApp& app) {
    // A print since the designer read the settings may have stored another printer:
    // that one stays, and only the width edited here is new.
    AppConfig stored = load_config();
    app.settings.last_printer_key = std::move(stored.last_printer_key);
    if (auto saved = save_config(app.settings); !saved) {
        app.settings_message = "Save failed: " + saved.error();
        return;
    }
    app.settings_message = "Settings saved.";
}

// ---- Titles and labels ----

namespace {

// The last component of a path when it names a file or folder: trailing
// separators and "." components are passed over; "..", the root and an empty path
// name nothing.
std::optional<std::string_view> file_name_of(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") last = part;
        i = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::string window_title(const std::optional<std::filesystem::path>& path, const PosMetadata& metadata, bool dirty) {
    std::string name = "Untitled";
    const std::optional<std::string_view> file_name = path ? file_name_of(path->native()) : std::nullopt;
    if (file_name) {
        name = utf8::to_valid(*file_name);
    } else if (metadata.title) {
        name = *metadata.title;
    }
    return (dirty ? "* " : "") + name + " \xE2\x80\x94 kelvanto";
}

bool missing_cut_warning(std::string_view body) {
    const auto blocks = parse_template(body);
    if (!blocks) return false;
    for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
        if (std::holds_alternative<block::Feed>(*it)) continue;
        return !std::holds_alternative<block::Cut>(*it);
    }
    return true;
}

std::string page_width_label(float page_width_mm) {
    // printf rounds an exact tie to the even neighbour: 57.5 gives 58, 58.5 gives 58.
    char number[64];
    std::snprintf(number, sizeof number, "%.0f", static_cast<double>(page_width_mm));
    return std::string("Page width: ") + number + " mm";
}

bool keep_page_width_in_range(float& page_width_mm) {
    if (page_width_mm < MIN_PAGE_WIDTH_MM) {
        page_width_mm = MIN_PAGE_WIDTH_MM;
    } else if (page_width_mm > MAX_PAGE_WIDTH_MM) {
        page_width_mm = MAX_PAGE_WIDTH_MM;
    } else {
        return false;
    }
    return true;
}

// ---- Drawing ----

namespace {

constexpr ImU32 WARNING_RED = IM_COL32(255, 0, 0, 255);
constexpr float DRAG_FIELD_WIDTH = 90.0f;

// Lays out items one after another on a line, starting a new line when the next
// would reach past the region's right edge.
class WrappingRow {
public:
    WrappingRow() : right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

    // Call before each item with its width.
    void next(float width) {
        if (!first_) {
            const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
            if (x + width <= right_) ImGui::SameLine();
        }
        first_ = false;
    }
    bool button(const char* label) {
        next(ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f);
        return ImGui::Button(label);
    }

private:
    float right_;
    bool first_ = true;
};

// A drag field on a width in millimetres, 40 to 120 at one millimetre per point
// of mouse movement; a width outside the range counts as changed to the bound.
bool page_width_field(const char* id, float& value) {
    bool changed = keep_page_width_in_range(value);
    ImGui::SetNextItemWidth(DRAG_FIELD_WIDTH);
    changed |= ImGui::DragFloat(id, &value, 1.0f, MIN_PAGE_WIDTH_MM, MAX_PAGE_WIDTH_MM, "%g",
                                ImGuiSliderFlags_AlwaysClamp);
    return changed;
}

void page_width_row(DesignerApp& app) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Page width (mm):");
    ImGui::SameLine();
    if (page_width_field("##page_width", app.metadata.page_width_mm)) app.dirty = true;
}

// True when the Print window opened.
bool open_print_window(DesignerApp& app) {
    if (auto opened = app.print_dialog.open(app.body); !opened) {
        app.parse_error = std::move(opened.error());
        return false;
    }
    app.print_dialog_open = true;
    return true;
}

void toolbar_row(Ui& ui, DesignerApp& app) {
    static_cast<void>(ui);
    WrappingRow row;
    // A click on a button takes the keyboard from the editor; a button that
    // leaves no window open (its file dialog closed) gives it back.
    bool done = false;
    using Command = void (DesignerApp::*)();
    constexpr std::pair<const char*, Command> commands[] = {{"New", &DesignerApp::replace_with_new_document},
                                                            {"Open", &DesignerApp::open_file},
                                                            {"Save", &DesignerApp::save_file},
                                                            {"Save As", &DesignerApp::save_file_as}};
    for (const auto& [label, command] : commands) {
        if (row.button(label)) {
            (app.*command)();
            done = true;
        }
    }
    if (row.button("Print")) done = !open_print_window(app) || done;
    if (done && app.tab == AppTab::Design) app.editor.give_keyboard = true;
    if (row.button("Insert")) ImGui::OpenPopup("insert_menu");
    // The menu drops down from under its button.
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y), ImGuiCond_Appearing);
    if (ImGui::BeginPopup("insert_menu")) {
        insert_menu(app);
        ImGui::EndPopup();
    }
    ImGui::Separator();
    page_width_row(app);
}

void tab_bar_row(DesignerApp& app) {
    constexpr std::pair<const char*, AppTab> TABS[] = {
        {"Design", AppTab::Design}, {"Help", AppTab::Help}, {"Settings", AppTab::Settings}};
    bool first = true;
    for (const auto& [label, tab] : TABS) {
        if (!first) ImGui::SameLine();
        first = false;
        if (ImGui::Selectable(label, app.tab == tab, 0, ImGui::CalcTextSize(label))) app.tab = tab;
    }
    if (missing_cut_warning(app.body)) {
        ImGui::SameLine(0.0f, ImGui::GetStyle().ItemSpacing.x * 3.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, WARNING_RED);
        ImGui::TextUnformatted("Warning: No @cut directive at end of file.");
        ImGui::PopStyleColor();
    }
}

}  // namespace

void preview_controls_row(DesignerApp& app) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(page_width_label(app.metadata.page_width_mm).c_str());
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::TextUnformatted("Zoom:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize("100%").x -
                                         ImGui::GetStyle().FramePadding.x * 2.0f - ImGui::GetStyle().ItemSpacing.x,
                                     60.0f));
    // Also a value typed after Ctrl+click stays within the range the preview draws.
    ImGui::SliderFloat("##zoom", &app.zoom, MIN_ZOOM, MAX_ZOOM, "%.2f", ImGuiSliderFlags_AlwaysClamp);
    ImGui::SameLine();
    if (ImGui::Button("100%")) app.zoom = 1.0f;
}

namespace {

void design_preview_panel(Ui& ui, DesignerApp& app) {
    heading_label(ui, "Preview");
    preview_controls_row(app);
    ImGui::Separator();
    std::optional<std::filesystem::path> base_folder;
    if (app.path && app.path->has_parent_path()) base_folder = app.path->parent_path();
    // The preview follows what is typed in the Print window while it is open.
    const ParamValues& values = app.print_dialog_open ? app.print_dialog.values : app.print_dialog.committed_values;
    show_receipt_preview(ui, app.preview, app.body, app.metadata, base_folder, app.zoom, values, "design_preview_");
}

void help_tab(Ui& ui) {
    ui.scroll_area("help", ScrollAreaOptions{}, [&] { render_help_markdown(ui, HELP_TEXT); });
}

void default_width_row(DesignerApp& app) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Default page width (mm):");
    ImGui::SameLine();
    if (page_width_field("##default_page_width", app.settings.default_page_width_mm)) app.settings_message.reset();
}

void settings_tab(Ui& ui, bool enabled, DesignerApp& app) {
    const DisabledScope disabled(!enabled);
    heading_label(ui, "Settings");
    ImGui::Separator();
    heading_label(ui, "New documents");
    default_width_row(app);
    wrapped_label("Applies when you choose New. The current document width is unchanged.");
    ImGui::Dummy(ImVec2(0.0f, 16.0f));
    if (ImGui::Button("Save settings")) save_settings(app);
    if (app.settings_message) wrapped_label(*app.settings_message);
}

void print_window(Ui& ui, DesignerApp& app) {
    bool open = true;
    ui.floating_window("Print", open, Vec2{420.0f, 520.0f}, [&] {
        if (app.print_dialog.ui(ui) && app.print_dialog.print(app.body, app.metadata, app.path)) {
            app.print_dialog_open = false;
        }
    });
    if (!open) {
        // Closing keeps what was typed: it seeds the next opening and the preview.
        app.print_dialog.committed_values = app.print_dialog.values;
        app.print_dialog_open = false;
    }
    // The keyboard goes back to the editor once the window is gone.
    if (!app.print_dialog_open && app.tab == AppTab::Design) app.editor.give_keyboard = true;
}

}  // namespace

void DesignerApp::filter_input(FrameInput& input) { arm_completion(*this, input); }

void DesignerApp::update(Ui& ui) {
    if (auto blocks = parse_template(body); blocks) {
        parse_error.reset();
    } else {
        parse_error = to_string(blocks.error());
    }
    apply_shortcuts(*this, ui.input());
    print_dialog.poll(ui.context());
    const bool enabled = !print_dialog_open;

    ui.top_panel("toolbar", [&] {
        {
            const DisabledScope disabled(!enabled);
            toolbar_row(ui, *this);
        }
        if (parse_error) error_label(ui, *parse_error);
        if (status) error_label(ui, *status);
    });
    ui.bottom_panel("tabs", [&] {
        const DisabledScope disabled(!enabled);
        tab_bar_row(*this);
    });
    switch (tab) {
    case AppTab::Design:
        ui.side_panel("design_preview",
                      SidePanelOptions{.default_width = 380.0f, .min_width = 260.0f, .max_width = 1e9f,
                                       .resizable = enabled, .min_rest = EDITOR_MIN_WIDTH},
                      [&] {
                          const DisabledScope disabled(!enabled);
                          design_preview_panel(ui, *this);
                      });
        ui.central_panel([&] { editor_panel(ui, enabled, *this); }, !editor_panel_fits(ui, ui.free_size().y));
        break;
    case AppTab::Help:
        ui.central_panel([&] {
            const DisabledScope disabled(!enabled);
            help_tab(ui);
        });
        break;
    case AppTab::Settings:
        ui.central_panel([&] { settings_tab(ui, enabled, *this); });
        break;
    }
    if (print_dialog_open) print_window(ui, *this);
    ui.context().set_title(window_title(path, metadata, dirty));
    // Keys typed while a file dialog was open, into the window or for the dialog,
    // are not the document's: applied now they would change it right after a save.
    if (std::exchange(file_dialog_shown, false)) ui.context().drop_waiting_input();
}

}  // namespace kelvanto
