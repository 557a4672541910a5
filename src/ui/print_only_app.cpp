#include "ui/print_only_app.hpp"

#include <imgui.h>
#include <imgui_internal.h>  // the vertical separator between the columns

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/utf8.hpp"
#include "template/link.hpp"
#include "ui/config.hpp"

namespace kelvanto {
namespace {

constexpr std::string_view TITLE_DASH = " \xE2\x80\x94 ";  // U+2014 with a space each side

void load_error_view(Ui& ui, PrintOnlyApp& app) {
    heading_label(ui, "Print");
    ImGui::Separator();
    error_label(ui, *app.load_error);
    if (ImGui::Button("Close")) app.done = true;
}

// Wide enough for the widest choice and the arrow button.
float zoom_combo_width() {
    return ImGui::CalcTextSize("200%").x + ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x * 2;
}

void zoom_combo(PrintOnlyApp& app) {
    const std::string face = zoom_label(app.zoom);
    ImGui::SetNextItemWidth(zoom_combo_width());
    if (!ImGui::BeginCombo("##zoom", face.c_str())) return;
    for (const ZoomChoice& choice : zoom_choices) {
        const std::string label = std::to_string(choice.percent) + "%";
        if (ImGui::Selectable(label.c_str(), app.zoom == choice.factor)) app.zoom = choice.factor;
    }
    ImGui::EndCombo();
}

// "Preview" at the left, the zoom combo box at the right end of the same row.
void print_only_preview_header(Ui& ui, PrintOnlyApp& app) {
    const float row_start = ImGui::GetCursorPosX();
    const float row_width = ImGui::GetContentRegionAvail().x;
    heading_label(ui, "Preview");
    ImGui::SameLine(std::max(row_start + row_width - zoom_combo_width(), ImGui::GetCursorPosX()));
    zoom_combo(app);
}

void print_only_preview(Ui& ui, PrintOnlyApp& app) {
    print_only_preview_header(ui, app);
    ImGui::Separator();
    const std::optional<std::filesystem::path> folder =
        app.path ? std::optional<std::filesystem::path>(app.path->parent_path()) : std::nullopt;
    show_receipt_preview(ui, app.preview, app.body, app.metadata, folder, app.zoom, app.print_dialog.values,
                         "print_only_preview_");
}

bool print_only_controls(Ui& ui, PrintOnlyApp& app) { return app.print_dialog.ui(ui); }

// Left column, a vertical separator, right column; true when "Print" was pressed.
bool print_only_columns(Ui& ui, PrintOnlyApp& app, float preview_width) {
    const float height = ImGui::GetContentRegionAvail().y;
    ImGui::BeginChild("##print_only_preview_column", ImVec2(preview_width, height));
    print_only_preview(ui, app);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    bool pressed = false;
    ImGui::BeginChild("##print_only_controls_column", ImVec2(ImGui::GetContentRegionAvail().x, height));
    pressed = print_only_controls(ui, app);
    ImGui::EndChild();
    return pressed;
}

bool print_only_layout(Ui& ui, PrintOnlyApp& app) {
    return print_only_columns(ui, app, print_only_preview_width(ImGui::GetContentRegionAvail().x));
}

}  // namespace

PrintOnlyApp::PrintOnlyApp() {
    metadata.page_width_mm = 80.0f;
    metadata.codepage = "CP437";
    preview.cache.set_wake(wake_window);
}

PrintOnlyApp PrintOnlyApp::for_link(std::string_view link_text) {
    PrintOnlyApp app;
    // Any web page can hand the desktop a link, and its images are fetched as soon
    // as the window opens: neither the preview nor the print may make this machine
    // send requests to its own services or its local link.
    app.print_dialog.download.connect_rule = refuse_local_addresses;
    app.preview.cache = PreviewCache(PreviewCacheSettings{.download = app.print_dialog.download});
    app.preview.cache.set_wake(wake_window);  // as the new state's cache
    auto link = decode_document_link(link_text);
    if (!link) {
        app.document_label = std::string(LINK_DOCUMENT_LABEL);
        app.load_error = "Invalid kelvanto:// URL: " + to_string(link.error());
        return app;
    }
    app.body = std::move(link->document.body);
    app.metadata = std::move(link->document.metadata);
    app.document_label = app.metadata.title.value_or(std::string(LINK_DOCUMENT_LABEL));
    if (auto opened = app.print_dialog.open(app.body); !opened) app.load_error = std::move(opened.error());
    app.auto_print = link->no_confirm;
    return app;
}

PrintOnlyApp PrintOnlyApp::for_file(const std::filesystem::path& file) {
    PrintOnlyApp app;
    app.path = file;
    auto document = load_pos_file(file);
    if (!document) {
        app.load_error = "Could not open file: " + debug_string(document.error());
        return app;
    }
    app.body = std::move(document->body);
    app.metadata = std::move(document->metadata);
    if (auto opened = app.print_dialog.open(app.body); !opened) app.load_error = std::move(opened.error());
    return app;
}

std::string PrintOnlyApp::title() const {
    std::string name = "Print";
    if (document_label) {
        name = *document_label;
    } else if (path && !path->filename().empty()) {
        name = utf8::to_valid(path->filename().native());
    }
    return "Print" + std::string(TITLE_DASH) + name;
}

void PrintOnlyApp::automatic_print(UiContext& context) {
    if (load_error || !auto_print || auto_print_attempted) return;
    if (print_dialog.searching || !painted) {
        context.request_repaint();  // the print waits for the search's result and a drawn window
        return;
    }
    auto_print_attempted = true;
    // A link is anyone's: its bytes go by themselves only to the printer the user
    // printed to last, never to whatever else was found instead. The window then
    // says why it waits, unless the search's own failure already does.
    if (!print_dialog.choice_remembered) {
        if (!print_dialog.status) print_dialog.status = auto_print_refusal(load_config().last_printer_key.has_value());
        return;
    }
    if (print_dialog.print(body, metadata, path)) done = true;
}

void PrintOnlyApp::update(Ui& ui) {
    UiContext& context = ui.context();
    if (done) {
        context.close();
        return;
    }
    print_dialog.poll(context);
    context.set_title(title());
    if (load_error) {
        ui.central_panel([&] { load_error_view(ui, *this); });
        if (done) context.request_repaint();  // "Close": the next frame closes the window
        return;
    }
    automatic_print(context);
    bool print_pressed = false;
    ui.central_panel([&] { print_pressed = print_only_layout(ui, *this); });
    painted = true;
    if (print_pressed && print_dialog.print(body, metadata, path)) done = true;
    if (done) context.request_repaint();  // the next frame closes the window
}

std::string auto_print_refusal(bool printer_remembered) {
    return std::string("Not printed yet: a link prints by itself only to the printer used last, ") +
           (printer_remembered ? "which was not found" : "and none has been used yet") +
           ". Choose a printer and press Print.";
}

float print_only_preview_width(float available) {
    return std::max(280.0f, std::min(0.55f * available, available - 320.0f));
}

std::string zoom_label(float zoom) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(zoom) * 100.0);
    return text;
}

}  // namespace kelvanto
