#include "ui/print_dialog.hpp"

#include <pthread.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/utf8.hpp"
#include "print/discovery.hpp"
#include "print/job.hpp"
#include "print/open.hpp"
#include "render/render.hpp"
#include "template/parser.hpp"
#include "ui/config.hpp"

namespace kelvanto {
namespace {

// What a stored "manual:" key or a typed port is remembered under.
constexpr std::string_view kManualPrefix = "manual:";

// Room for libusb's and the serial-port library's enumeration, whatever the
// platform's default thread stack.
constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

// What one worker thread owns: the sending end and the discovery to run.
struct WorkerStart {
    Sender<DiscoveryResult> sender;
    DiscoveryFunction discover;
};

void* run_worker(void* argument) {
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    // A discovery that throws ends its thread, not the program: the sending end is
    // released unsent on the way out, which the dialog sees as a closed channel.
    try {
        printer_discovery_worker(std::move(start->sender), start->discover);
    } catch (...) {
    }
    return nullptr;
}

// Starts a detached worker. When no thread can be started, the sending end is
// released here, so the search ends exactly as an abnormally ended worker's would.
void spawn_worker(Sender<DiscoveryResult> sender, DiscoveryFunction discover) {
    auto start = std::make_unique<WorkerStart>(WorkerStart{std::move(sender), std::move(discover)});
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, run_worker, start.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (started) static_cast<void>(start.release());  // the thread owns it now
}

// A checkbox keeps a committed value only when it is a boolean word.
std::string initial_value(const TemplateParameter& param, const ParamValues& committed) {
    const auto it = committed.find(param.name);
    if (it == committed.end()) return param.checkbox ? "false" : "";
    if (param.checkbox && !parse_bool_value(it->second)) return "false";
    return it->second;
}

}  // namespace

void printer_discovery_worker(Sender<DiscoveryResult> sender, const DiscoveryFunction& discover) {
    // A receiver that is gone makes the send fail; the result is simply dropped.
    static_cast<void>(sender.send(discover()));
}

std::expected<void, std::string> PrintDialog::open(std::string_view template_text) {
    status.reset();
    const auto blocks = parse_template(template_text);
    if (!blocks) return std::unexpected(to_string(blocks.error()));
    params = collect_parameters(*blocks);
    values.clear();
    for (const TemplateParameter& param : params) values.emplace(param.name, initial_value(param, committed_values));
    start_discovery();
    return {};
}

void PrintDialog::start_discovery() {
    searching = true;
    status.reset();
    auto [sender, new_receiver] = make_channel<DiscoveryResult>();
    // Releasing the older receiver here is what keeps an older discovery's result
    // from ever arriving.
    receiver = std::move(new_receiver);
    spawn_worker(std::move(sender), discover ? discover : DiscoveryFunction(discover_printers));
}

void PrintDialog::poll(UiContext& ui) {
    if (!receiver) return;
    auto received = receiver->try_receive();
    if (!received && received.error() == ReceiveFailure::Empty) {
        ui.request_repaint();
        return;
    }
    receiver.reset();
    searching = false;
    if (!received) return;  // the worker ended without a result
    if (!received->has_value()) {
        status = debug_string(received->error());
        return;
    }
    printers = std::move(received->value());
    restore_remembered_printer();
}

void PrintDialog::restore_remembered_printer() {
    const AppConfig config = load_config();
    const std::string_view key = config.last_printer_key ? utf8::trim(*config.last_printer_key) : "";
    choice_remembered = true;
    if (key.starts_with(kManualPrefix)) {
        const std::string_view typed = utf8::trim(key.substr(kManualPrefix.size()));
        if (!typed.empty()) {
            manual = true;
            manual_target = typed;
            return;
        }
    } else if (const auto found = find_printer_by_key(printers, key)) {
        selected = *found;
        manual = false;
        return;
    }
    choice_remembered = false;
    if (!selected && !printers.empty()) selected = 0;
}

bool PrintDialog::print(std::string_view template_text, const PosMetadata& metadata,
                        const std::optional<std::filesystem::path>& document_path) {
    status.reset();
    if (!parse_template(template_text)) {
        status = "Template has parse errors";
        return false;
    }
    for (const TemplateParameter& param : params) {
        const auto it = values.find(param.name);
        if (it == values.end()) {
            status = "Missing value for parameter " + param.name;
            return false;
        }
        if (param.checkbox && !parse_bool_value(it->second)) {
            status = "Invalid boolean for " + param.name + ": use true/false";
            return false;
        }
    }
    committed_values = values;

    const PosFile document{1, metadata, std::string(template_text)};
    const auto image_folder =
        document_path ? image_folder_for(document_path->native()) : std::optional<std::filesystem::path>();
    const auto bytes = render_document(document, image_folder, committed_values);
    if (!bytes) {
        status = to_string(bytes.error());
        return false;
    }

    std::string key;
    OpenedPrinter printer = std::unexpected(PrintError{print_error::NotFound{}});
    if (manual) {
        const std::string_view typed = utf8::trim(manual_target);
        if (typed.empty()) {
            status = "Select a printer or enter a port/queue name";
            return false;
        }
        printer = open_printer_spec_with(typed, discover ? discover : DiscoveryFunction(discover_printers));
        key = std::string(kManualPrefix) + std::string(typed);
    } else {
        if (!selected || *selected >= printers.size()) {
            status = "Select a printer";
            return false;
        }
        const PrinterTarget& target = printers[*selected].target;
        printer = open_printer_target(target);
        key = printer_key(target);
    }
    if (!printer) {
        status = debug_string(printer.error());
        return false;
    }
    if (const auto sent = send_print_job(std::move(*printer), *bytes); !sent) {
        status = debug_string(sent.error());
        return false;
    }
    remember_printer(key);
    return true;
}

void PrintDialog::remember_printer(const std::string& key) {
    AppConfig config = load_config();
    if (config.last_printer_key == key) return;  // an unchanged file is not rewritten
    config.last_printer_key = key;
    // Not remembering the printer does not undo a print that was made.
    static_cast<void>(save_config(config));
}

// ---- drawing ----
//
// The state code above needs no window; what follows draws with the toolkit.

namespace {

constexpr float PARAMETER_AREA_HEIGHT = 140.0f;
constexpr float PRINTER_LIST_HEIGHT = 220.0f;
constexpr int PRINTER_LIST_MIN_ROWS = 3;

// The printer list's height: 220 points, less what the status needs below it in
// the region's height left, but always a few rows.
float printer_list_height(const std::optional<std::string>& status) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float reserved = 0;
    if (status) {
        const std::string shown = label_text(*status);
        reserved = ImGui::CalcTextSize(shown.c_str(), nullptr, false, ImGui::GetContentRegionAvail().x).y +
                   style.ItemSpacing.y * 2;
    }
    const float fewest = ImGui::GetTextLineHeightWithSpacing() * PRINTER_LIST_MIN_ROWS;
    return std::clamp(ImGui::GetContentRegionAvail().y - reserved, fewest, PRINTER_LIST_HEIGHT);
}

// Shows the status in red, once it is there. A status that was not shown in the
// frame before scrolls its region (the window's lower edge may be near) so that it
// can be read: its bottom to the bottom of the view, or its top to the top when it
// is higher than the view.
void status_line(Ui& area, const std::optional<std::string>& status) {
    ImGuiStorage* seen = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID("##status_seen");
    if (!status) {
        seen->SetInt(key, 0);
        return;
    }
    error_label(area, *status);
    const int hash = static_cast<int>(ImHashStr(status->data(), status->size()));
    if (seen->GetInt(key, 0) == hash) return;
    seen->SetInt(key, hash);
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float view_top = window->InnerRect.Min.y;
    const float view_bottom = window->InnerRect.Max.y;
    const float top = ImGui::GetItemRectMin().y;
    const float bottom = ImGui::GetItemRectMax().y + ImGui::GetStyle().ItemSpacing.y;
    if (top >= view_top && bottom <= view_bottom) return;
    const float delta = bottom - top > view_bottom - view_top ? top - view_top : bottom - view_bottom;
    ImGui::SetScrollY(ImGui::GetScrollY() + delta);
    area.context().request_repaint();  // the scroll takes effect in the next frame
}

// `field_x`: where the text fields start, so that they line up after the widest label.
void parameter_row(const TemplateParameter& parameter, ParamValues& values, float field_x) {
    if (parameter.checkbox) {
        const auto entry = values.find(parameter.name);
        bool ticked = entry != values.end() && parse_bool_value(entry->second).value_or(false);
        // A click stores a boolean word; without one the text stays as it is.
        if (ImGui::Checkbox(parameter.name.c_str(), &ticked)) values[parameter.name] = ticked ? "true" : "false";
        return;
    }
    const std::string label = parameter.name + ":";
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label.c_str());
    ImGui::SameLine(field_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##value", &values[parameter.name]);
}

}  // namespace

bool PrintDialog::ui(Ui& area) {
    heading_label(area, "Parameters");
    if (params.empty()) {
        ImGui::TextUnformatted("No parameters in this template.");
    } else {
        area.scroll_area("print_dialog_parameters",
                         ScrollAreaOptions{.height = PARAMETER_AREA_HEIGHT, .shrink_to_content = true, .horizontal = false},
                         [&] {
                             float label_width = 0;
                             for (const TemplateParameter& p : params) {
                                 if (!p.checkbox) {
                                     label_width = std::max(label_width, ImGui::CalcTextSize((p.name + ":").c_str()).x);
                                 }
                             }
                             const float field_x = label_width + ImGui::GetStyle().ItemSpacing.x;
                             for (std::size_t i = 0; i < params.size(); ++i) {
                                 ImGui::PushID(static_cast<int>(i));
                                 parameter_row(params[i], values, field_x);
                                 ImGui::PopID();
                             }
                         });
    }
    ImGui::Separator();
    heading_label(area, "Printer");
    {
        const DisabledScope while_searching(searching);
        if (ImGui::Button("Refresh")) start_discovery();
    }
    ImGui::SameLine();
    const bool print_pressed = ImGui::Button("Print");
    if (searching) {
        ImGui::SameLine();
        spinner(area);
        ImGui::SameLine();
        ImGui::TextUnformatted("Discovering printers\xE2\x80\xA6");
    }
    if (ImGui::Checkbox("Enter port or queue manually", &manual)) choice_remembered = false;
    if (manual) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Port / queue:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::InputText("##manual_target", &manual_target)) choice_remembered = false;
        wrapped_label("Examples: COM3, Bluetooth COM after pairing, printer queue (Windows), /dev/ttyUSB0 or "
                      "/dev/rfcomm0 (Linux)");
    } else if (!printers.empty()) {
        area.scroll_area("print_dialog_printers",
                         ScrollAreaOptions{.height = printer_list_height(status), .shrink_to_content = false,
                                           .horizontal = false},
                         [&] {
                             for (std::size_t i = 0; i < printers.size(); ++i) {
                                 if (selectable_row(static_cast<int>(i), printers[i].label, selected == i)) {
                                     selected = i;
                                     choice_remembered = false;
                                 }
                             }
                         });
    } else if (searching) {
        wrapped_label("Searching for USB, spooler, serial, and paired Bluetooth printers\xE2\x80\xA6");
    } else {
        wrapped_label("No printers found. Connect a USB POS printer, pair a Classic Bluetooth SPP printer in the OS, "
                      "refresh, or enter a port/queue manually.");
    }
    status_line(area, status);
    return print_pressed;
}

}  // namespace kelvanto
